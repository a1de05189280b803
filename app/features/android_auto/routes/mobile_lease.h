#pragma once

#include "app/core/model/auth_state.h"

#include <cstdint>
#include <optional>

namespace kalo::app {

// This device as the service knows it: the id and generation its access
// token names.
struct DeviceIdentity {
  std::int64_t id = 0;
  std::int64_t generation = 0;
  bool operator==(const DeviceIdentity&) const = default;
};

// The offline lease of a signed-in device. For now only the device identity
// that the lease and the attempt history key their records by.
class MobileLease {
 public:
  // The identity in the access token: three dot-separated parts, the middle
  // one base64url JSON whose "sub" is the account id as text and whose
  // "device_id" and "device_generation" are integers. None otherwise.
  static std::optional<DeviceIdentity> device(const AuthAuthenticated& auth);
};

}  // namespace kalo::app
