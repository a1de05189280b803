#pragma once

// How the home reads a failure of one of its operations.

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace kalo::app {

// The reason of a failed connect or stop in the attempt history:
// "transport", "inactive", "unavailable", "permission", "engine" or
// "unknown".
std::string failureReason(const std::exception_ptr& error);

// The short code of the failure line: a platform error's code in the
// failure-code shape, "profile_network" for no answer from the service,
// "profile_unavailable" for a refusal that is not an inactive subscription;
// none otherwise.
std::optional<QString> failureCode(const std::exception_ptr& error);

}  // namespace kalo::app
