#pragma once

#include <optional>

namespace kalo::app {

// The variable that puts the app in its test environment: set (to any
// value), the services that reach the desktop keep still (the
// notification centre, the update check, the geo report's location
// source).
inline constexpr char kTestEnvironmentVariable[] = "KALO_BRIO_TEST_ENVIRONMENT";

// Whether the process runs in the test environment; the variable is read
// once per process.
bool inTestEnvironment();
// Tests set the answer, or with none go back to the variable's.
void overrideTestEnvironment(std::optional<bool> value);

}  // namespace kalo::app
