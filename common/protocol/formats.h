#pragma once

#include <string_view>

// Text forms shared by the engine's line protocol and its readers.
namespace kalo::protocol {

// 24 lower-case hex digits: route ids, route revisions, network contexts.
bool isHex24(std::string_view s);

// The three-part access-token form: base64url parts separated by two dots,
// each part non-empty.
bool isTokenForm(std::string_view s);

// Route tags and core run identities: 1 to 100 of A-Z a-z 0-9 _ . -
bool matchesTagRule(std::string_view s);

// A UUID version 4 in lower-case hex with its hyphens.
bool isUuidV4(std::string_view s);

// "up" or "down".
bool isDirection(std::string_view s);
// "wifi", "cellular", "ethernet" or "other".
bool isNetworkKind(std::string_view s);
// Technologies a traffic row may name.
bool isTrafficTech(std::string_view s);
// Technologies that take part in load measurement.
bool isLoadTech(std::string_view s);

}  // namespace kalo::protocol
