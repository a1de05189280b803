#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Whether a new core configuration can keep the running core.
namespace kalo::engine {

// True when `next` can run on the core started with `current`.
bool sameRuntimeConfig(std::string_view current, std::string_view next);

// The decision by the runtime fingerprint. `decided` is false when either
// configuration does not read or lacks a valid runtime id.
struct FingerprintVerdict {
  bool same = false;
  bool decided = false;
};
FingerprintVerdict sameFingerprint(std::string_view current, std::string_view next);

// A configuration split into its top-level members and its meta members,
// each as JSON text, without the meta keys that may change freely (route
// revision and route directory). Empty when the configuration does not read.
struct RuntimeSplit {
  std::map<std::string, std::string> members;
  std::map<std::string, std::string> meta;
  bool operator==(const RuntimeSplit&) const = default;
};
std::optional<RuntimeSplit> splitRuntimeMeta(std::string_view configuration);

}  // namespace kalo::engine
