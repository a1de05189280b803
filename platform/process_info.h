#pragma once

#include "platform/handle.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::platform {

// What the system shows of a running process.
struct ProcessDetails {
  std::string executable;              // its image's link, every link resolved (see executableLinkNames)
  bool sameUser = false;               // its real user is this process's real user
  std::vector<std::string> arguments;  // its command line, the program name first
};

// Whether `link`, a process's executable link as the system shows it, names
// the program at `path` (resolved): the path itself, or the path with the
// kernel's " (deleted)" mark, which the link gets once the file it started
// from is replaced or removed, as an update does.
bool executableLinkNames(std::string_view link, std::string_view path);

// A process that this one did not start, found by its id and held so that
// looking at it and ending it concern the same process even if it ends and
// its id passes to another one in between (where the system offers a
// process descriptor; by the id alone elsewhere). Move-only.
class HeldProcess {
 public:
  // Nothing when no process has that id.
  static std::optional<HeldProcess> hold(int id);

  int id() const { return id_; }
  // Nothing when it has ended or cannot be read (another user's, say).
  std::optional<ProcessDetails> details() const;
  // Ends it at once; errors are ignored.
  void kill() const;

 private:
  HeldProcess(int id, Handle handle) : id_(id), handle_(std::move(handle)) {}
  bool alive() const;

  int id_;
  Handle handle_;
};

}  // namespace kalo::platform
