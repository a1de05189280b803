#pragma once

#include "app/core/json/json_values.h"
#include "app/core/model/auth_state.h"
#include "app/features/android_auto/connection/auto_profile.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kalo::platform {
class SecureStore;
}

namespace kalo::app {

class Preferences;

// This device as the service knows it: the id and generation its access
// token names.
struct DeviceIdentity {
  std::int64_t id = 0;
  std::int64_t generation = 0;
  bool operator==(const DeviceIdentity&) const = default;
};

// The offline lease of a signed-in device: ready profiles kept in the
// secure store for a cellular network on which the service cannot be
// reached, valid for one day at most. This app only reads leases; nothing
// in it writes one, blocks one or revokes one.
//
// The stored text is standard Base64 (canonical, padded, nothing else in
// it) of gzip data of the UTF-8 JSON lease object.
class MobileLease {
 public:
  static constexpr std::size_t kMaxText = 350'000;             // characters of the stored text
  static constexpr std::size_t kMaxContent = 8 * 1024 * 1024;  // bytes of inflated JSON
  static constexpr std::chrono::milliseconds kReadLimit{2000};
  static constexpr std::int64_t kMaxLifetimeSeconds = 86'400;
  static constexpr std::int64_t kIssueSkewSeconds = 60;
  static constexpr std::chrono::seconds kUpdateInterval{120};

  // Reads the text under a key of the secure store; may throw.
  using SecureRead = std::function<QCoro::Task<std::optional<std::string>>(std::string key)>;
  using OpenPreferences = std::function<std::shared_ptr<Preferences>()>;

  // Where leases and their blocked marks are read from. By default the
  // user's secure store and preferences in the app's data folder; an empty
  // member puts that default back.
  static void useStores(SecureRead secure, OpenPreferences preferences);
  // Reads `store` on a worker thread, so that a slow store holds up
  // nothing but the read that waits for it.
  static SecureRead readerOf(std::shared_ptr<platform::SecureStore> store);

  // The identity in the access token: three dot-separated parts, the middle
  // one base64url JSON whose "sub" is the account id as text and whose
  // "device_id" and "device_generation" are integers. None otherwise.
  static std::optional<DeviceIdentity> device(const AuthAuthenticated& auth);
  // "brio_mobile_lease_<account>_<device>_<generation>"; none without a
  // device identity.
  static std::optional<std::string> key(const AuthAuthenticated& auth);
  // How often the session's lease was revoked; 0 without a lease key.
  static std::int64_t version(const AuthAuthenticated& auth);

  // The lease profile for the current network: read on cellular only,
  // within kReadLimit, and checked. None for anything that does not pass;
  // never fails.
  static QCoro::Task<std::optional<AutoProfile>> read(AuthAuthenticated auth, QString transport,
                                                      std::optional<QString> country);
  // The profile of the section that fits `country` in a decoded lease, when
  // the lease belongs to this device and is valid at `nowSeconds`.
  static std::optional<AutoProfile> select(const Json& lease, const AuthAuthenticated& auth,
                                           const std::optional<QString>& country, std::int64_t nowSeconds);
  // The lease object in a stored text; none unless every layer decodes.
  static std::optional<Json> decode(std::string_view text);

  // Lease keys that must not be used, and how often each key was revoked:
  // for a revoker, which this app does not have. A read that overlaps a
  // change of either gives nothing.
  static std::set<std::string>& denied();
  static std::map<std::string, std::int64_t>& revocations();
};

}  // namespace kalo::app
