#pragma once

#include "app/core/provider/provider_container.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kalo::platform {
class SecureStore;
}

namespace kalo::app {

class Preferences;

// The session's token pair, both tokens non-empty.
struct StoredTokens {
  QString accessToken;
  QString refreshToken;
  bool operator==(const StoredTokens&) const = default;
};

// The current record in the secure store, and the flag saying one must exist.
inline constexpr char kTokenPairKey[] = "app_auth_android_pair_v3";
inline constexpr char kHasSessionKey[] = "app_auth_android_has_session";
// Where earlier versions kept the pair: read, moved and removed, never written.
inline constexpr char kLegacyFallbackKey[] = "app_auth_token_pair_fallback";  // a preference
inline constexpr char kLegacyPairKey[] = "app_auth_token_pair_v2";
inline constexpr char kLegacyAccessKey[] = "app_auth_access_token";
inline constexpr char kLegacyRefreshKey[] = "app_auth_refresh_token";

inline constexpr char kSessionTemporarilyUnavailable[] = "Encrypted session temporarily unavailable";
inline constexpr char kInvalidSession[] = "Invalid encrypted session";
inline constexpr char kSessionDidNotPersist[] = "Encrypted session did not persist";

// A token store failure of its own: a state error (the session cannot be
// read now) or a format error (a written pair did not read back).
class TokenStoreError : public std::runtime_error {
 public:
  enum class Kind { state, format };
  TokenStoreError(Kind kind, const char* message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The store of earlier versions: reads a pair from any legacy place and
// clears them all; it never fails.
class SecureTokenStore {
 public:
  using OpenPreferences = std::function<std::shared_ptr<Preferences>()>;
  SecureTokenStore(std::shared_ptr<platform::SecureStore> secure, OpenPreferences preferences);
  virtual ~SecureTokenStore() = default;

  virtual QCoro::Task<std::optional<StoredTokens>> read();
  virtual QCoro::Task<> clear();
  // Stores the pair as the current record; the legacy store has none.
  virtual QCoro::Task<> write(QString accessToken, QString refreshToken);

  // The pair in a pair text, or nothing; never fails.
  static std::optional<StoredTokens> parse(const std::optional<std::string>& text);

 protected:
  std::shared_ptr<platform::SecureStore> secure_;
  OpenPreferences preferences_;
};

// The store of this version: the current record under a flag, with the
// legacy places migrated into it.
class AppSecureTokenStore final : public SecureTokenStore {
 public:
  using SecureTokenStore::SecureTokenStore;

  QCoro::Task<std::optional<StoredTokens>> read() override;
  QCoro::Task<> write(QString accessToken, QString refreshToken) override;
  QCoro::Task<> clear() override;

 private:
  QCoro::Task<> finishMigration(Preferences& preferences);
  std::shared_ptr<Preferences> openPreferences() const;
};

// The one token store, an AppSecureTokenStore over the user's secure store.
extern const Provider<SecureTokenStore> secureTokenStoreProvider;

}  // namespace kalo::app
