// hasOriginMarker and the DER reader on arbitrary bytes: never crashes and
// never reads outside the input (the sanitizers of the fuzz build watch).
#include "common/tls/origin_marker.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)kalo::tls::hasOriginMarker(bytes, "origin1.example");
  // The reader alone, over every top-level element.
  try {
    kalo::tls::DerElements elements(bytes);
    while (std::optional<kalo::tls::Der> element = elements.next()) {
      if (element->content.data() < bytes.data() ||
          element->content.data() + element->content.size() > bytes.data() + bytes.size()) {
        __builtin_trap();
      }
    }
  } catch (const kalo::tls::DerError&) {
  }
  return 0;
}
