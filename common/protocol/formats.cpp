/*
 * Stateless checks on text, used when decoded records are validated. Each takes a whole string and
 * accepts or refuses it, so they can be called in any order. The character tests compare ASCII
 * ranges directly, which keeps the results independent of the locale, unlike std::isalnum.
 */
#include "common/protocol/formats.h"

#include <algorithm>
#include <array>

namespace kalo::protocol {
namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBase64Url(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isTagChar(char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

}  // namespace

bool isHex24(std::string_view s) { return s.size() == 24 && std::all_of(s.begin(), s.end(), isLowerHex); }

// Walks from dot to dot and checks each part as it is cut out. "a.b.c" gives 3 parts and passes;
// "a..c" and "a.b." fail on an empty part, and so does empty text.
bool isTokenForm(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), isBase64Url)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Parts beyond the third are still counted, so "a.b.c.d" reaches this line with 4 and is
  // refused.
  return parts == 3;
}

bool matchesTagRule(std::string_view s) {
  return !s.empty() && s.size() <= 100 && std::all_of(s.begin(), s.end(), isTagChar);
}

bool isUuidV4(std::string_view s) {
  // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Indexes 14 and 19 count as plain hex digits here; the return below narrows them to the
    // version and variant digits.
    if (hyphen ? s[i] != '-' : !isLowerHex(s[i])) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

bool isDirection(std::string_view s) { return s == "up" || s == "down"; }

bool isNetworkKind(std::string_view s) {
  static constexpr std::array<std::string_view, 4> kinds{"wifi", "cellular", "ethernet", "other"};
  return oneOf(s, kinds);
}

bool isTrafficTech(std::string_view s) {
  static constexpr std::array<std::string_view, 8> techs{"awg31",    "ikev2",     "vless",      "kaloawg",
                                                         "hysteria", "hysteria2", "l2tp-ipsec", "shadowsocks"};
  return oneOf(s, techs);
}

bool isLoadTech(std::string_view s) {
  static constexpr std::array<std::string_view, 4> techs{"vless", "hysteria2", "shadowsocks", "awg31"};
  return oneOf(s, techs);
}

}  // namespace kalo::protocol
