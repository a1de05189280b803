#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalo::tunnel {

// A failure of the broker or the worker. Its text never leaves the process.
struct Failure {
  std::string what;
};

// What an operation that returns no value gives: nothing on success.
using Outcome = std::optional<Failure>;

// Every install, argument, peer and handshake check of both roles.
inline Failure untrustedPeer() { return Failure{"untrusted runtime or peer"}; }

}  // namespace kalo::tunnel
