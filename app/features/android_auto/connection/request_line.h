#pragma once

#include <QString>

#include <string>

namespace kalo::app {

class AutoProfile;

// The request line the connection controller writes for a profile: a JSON
// object with "token", "containerTicket" (when the profile has one),
// "adaptive" (always true), "preferredRoute" (when it has one), "loadHints"
// and "loadProbeHints" (when not empty), in this order, and a line feed. The
// profile text itself is not sent: the engine fetches it.
std::string autoRequestLine(const QString& accessToken, const AutoProfile& profile);

}  // namespace kalo::app
