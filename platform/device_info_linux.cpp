#include "platform/device_info.h"

#include <limits.h>
#include <unistd.h>
#include <fstream>
#include <optional>

namespace kalo::platform {
namespace {

constexpr char kOsReleasePath[] = "/etc/os-release";
constexpr std::string_view kPrettyName = "PRETTY_NAME";
// More than any os-release file holds; a larger one is read only this far.
constexpr std::size_t kOsReleaseLimit = 64 * 1024;

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The characters that a backslash escapes in an os-release value, as in the
// shell's double quotes; before any other character the backslash stays.
bool escapable(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && escapable(text[i + 1])) ++i;
    out += text[i];
  }
  return out;
}

// One assigned value: "..." and bare values with their escapes undone, '...'
// taken literally as the shell does. A quote left open gives nothing.
std::optional<std::string> valueOf(std::string_view raw) {
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  if (quote != '"' && quote != '\'') return unescaped(raw);
  if (raw.size() < 2 || raw.back() != quote) return std::nullopt;
  // A closing quote that a backslash escapes does not close a double-quoted value.
  if (quote == '"') {
    std::size_t backslashes = 0;
    for (std::size_t i = raw.size() - 1; i > 1 && raw[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 != 0) return std::nullopt;
  }
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  return quote == '"' ? unescaped(inner) : std::string(inner);
}

}  // namespace

std::string prettyNameFrom(std::string_view osReleaseText) {
  std::string found;  // a later assignment replaces an earlier one, as in the shell
  while (!osReleaseText.empty()) {
    const std::size_t end = osReleaseText.find('\n');
    const std::string_view line = trimmed(osReleaseText.substr(0, end));
    osReleaseText.remove_prefix(end == std::string_view::npos ? osReleaseText.size() : end + 1);
    if (!line.starts_with(kPrettyName) || line.size() == kPrettyName.size() || line[kPrettyName.size()] != '=') {
      continue;
    }
    found = valueOf(line.substr(kPrettyName.size() + 1)).value_or(std::string());
  }
  return found;
}

DeviceInfo localDeviceInfo() {
  DeviceInfo info;

  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) info.computerName = host;

  std::ifstream file(kOsReleasePath, std::ios::binary);
  if (file) {
    std::string text(kOsReleaseLimit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    info.productName = prettyNameFrom(text);
  }
  return info;
}

}  // namespace kalo::platform
