// parseRequest on arbitrary bytes: never crashes, and whatever it accepts
// keeps every rule of the request record.
#include "common/protocol/formats.h"
#include "common/protocol/request.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

using namespace kalo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  RequestParse result = parseRequest(line);
  // A refused line leaves another alternative in the variant, so get_if gives null and the run
  // ends there: only accepted requests have rules to keep.
  if (const auto* request = std::get_if<ProfileRequest>(&result)) {
    bool hints = !request->loadHints.empty() || !request->loadProbeHints.empty();
    // Hints of either kind and a preferred route are allowed only with adaptive set. An empty
    // ticket or route counts as absent and skips its check, while a ticket that is present puts
    // the whole request through validContainerRequest.
    if (!isTokenForm(request->token) || request->token.size() > kMaxTokenBytes ||
        request->loadHints.size() > kMaxLoadHints || request->loadProbeHints.size() > kMaxLoadProbeHints ||
        (hints && !request->adaptive) || (!request->containerTicket.empty() && !validContainerRequest(*request)) ||
        (!request->preferredRoute.empty() && (!request->adaptive || !isHex24(request->preferredRoute)))) {
      std::abort();
    }
    for (const auto& h : request->loadHints) {
      if (!h.valid()) std::abort();
    }
    for (const auto& h : request->loadProbeHints) {
      if (!h.valid()) std::abort();
    }
  }
  return 0;
}
