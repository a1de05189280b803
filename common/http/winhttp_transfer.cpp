#include "common/http/transfer.h"

namespace kalo::http {

// The WinHTTP backend is not written yet: every request fails before
// anything is sent, so the engine reports the fetch as failed.
Result perform(Request, const std::function<bool()>&, const TestRouting*) {
  Error error{Error::Kind::Setup, "no HTTPS backend in this build"};
  error.nothingSent = true;
  return error;
}

}  // namespace kalo::http
