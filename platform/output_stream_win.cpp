/*
 * Writes bytes to a Windows handle through win::transfer, which does one write and says how it
 * ended. The stream's loop passes the wake event and the deadline along, drops what was moved and
 * turns the result into a Status; writeAll passes neither, so it waits as long as the reader
 * takes.
 */
#include "platform/output_stream.h"

#include "platform/overlapped_win.h"
#include "platform/wakeable_stream.h"

#include <windows.h>

#include <atomic>
#include <optional>

namespace kalo::platform {
namespace {

// Writes with overlapped I/O beside a wake event, so that interrupt() and
// the limit stop a write that a reader holds up. A handle opened for
// blocking I/O completes each write before it returns.
class HandleOutput final : public detail::WakeableOutput {
 public:
  explicit HandleOutput(HANDLE handle) : handle_(handle) {}

 private:
  Status writeUntil(std::string_view bytes, detail::Deadline deadline) override {
    while (!bytes.empty()) {
      // A cancelled write that had already moved some bytes comes back as Done, so an interrupt
      // during it may be noticed only here, on the next round.
      if (interrupted_.load()) return Status::Interrupted;
      std::size_t written = 0;
      const win::IoResult result = win::transfer(true, handle_, const_cast<char*>(bytes.data()), bytes.size(), written,
                                                 wake_.readEnd().native(), deadline);
      bytes.remove_prefix(written);
      switch (result) {
        case win::IoResult::Done: break;
        case win::IoResult::Woken: return Status::Interrupted;
        case win::IoResult::TimedOut: return bytes.empty() ? Status::Written : Status::TimedOut;
        case win::IoResult::Ended:
        case win::IoResult::Failed: return Status::Failed;
      }
    }
    return Status::Written;
  }

  HANDLE handle_;
};

}  // namespace

std::unique_ptr<OutputStream> outputStreamTo(const Handle& handle) {
  return std::make_unique<HandleOutput>(handle.native());
}

std::unique_ptr<OutputStream> standardOutput() {
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // GetStdHandle gives INVALID_HANDLE_VALUE on error and null when there is no standard output;
  // both become null, and the failure shows at the first write, not here.
  return std::make_unique<HandleOutput>(output == INVALID_HANDLE_VALUE ? nullptr : output);
}

bool writeAll(const Handle& handle, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    const win::IoResult result =
        win::transfer(true, handle.native(), const_cast<char*>(bytes.data()), bytes.size(), written, nullptr, {});
    if (result != win::IoResult::Done) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace kalo::platform
