#include "common/http/http_types.h"

#include "common/text.h"

namespace kalo::http {

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::equalIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace kalo::http
