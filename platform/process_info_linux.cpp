/*
 * Looks up a process by id, reads its details from /proc and can kill it. hold() pins the process
 * with a process descriptor, or keeps the bare id where the kernel has no such call. details()
 * reads the link, user and command line by id and asks alive() last, so a process that ended
 * meanwhile yields nothing. kill() goes through the descriptor when there is one, so a reused id
 * is not hit.
 */
#include "platform/process_info.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kalo::platform {
namespace {

std::string procFile(int id, const char* name) { return "/proc/" + std::to_string(id) + "/" + name; }

// The real user id from the "Uid:" line of /proc/<id>/status.
std::optional<long> realUser(int id) {
  std::ifstream status(procFile(id, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // The real id comes first of the four on the line: "Uid: 1000 0 0 0" gives 1000.
    std::istringstream fields(line.substr(4));
    long uid = -1;
    if (fields >> uid) return uid;
    return std::nullopt;
  }
  return std::nullopt;
}

// The NUL-separated command line of /proc/<id>/cmdline.
std::optional<std::vector<std::string>> commandLine(int id) {
  std::ifstream file(procFile(id, "cmdline"), std::ios::binary);
  if (!file) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\0', at);
    // A last argument without its NUL runs to the end. Empty arguments are kept: a, NUL, NUL, b
    // gives "a", "" and "b".
    if (end == std::string::npos) end = bytes.size();
    arguments.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

}  // namespace

bool executableLinkNames(std::string_view link, std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.empty()) return false;
  if (link == path) return true;
  // The size check rejects longer names with the same start: "/a/bc (deleted)" has 15 characters,
  // but "/a/b" needs 14.
  return link.size() == path.size() + kDeleted.size() && link.starts_with(path) && link.ends_with(kDeleted);
}

std::optional<HeldProcess> HeldProcess::hold(int id) {
  // The kill call takes 0 and negative ids as process groups, not as one process.
  if (id <= 0) return std::nullopt;
  const long descriptor = ::syscall(SYS_pidfd_open, id, 0);
  if (descriptor >= 0) return HeldProcess(id, Handle(static_cast<int>(descriptor)));
  if (errno != ENOSYS) return std::nullopt;  // no such process
  // A kernel without process descriptors: the id alone.
  if (::kill(id, 0) != 0 && errno == ESRCH) return std::nullopt;
  return HeldProcess(id, Handle());
}

bool HeldProcess::alive() const {
  if (handle_) return ::syscall(SYS_pidfd_send_signal, handle_.native(), 0, nullptr, 0) == 0;
  // Signal 0 delivers nothing and only checks; a refusal (EPERM) still means the process exists.
  return ::kill(id_, 0) == 0 || errno != ESRCH;
}

std::optional<ProcessDetails> HeldProcess::details() const {
  ProcessDetails details;
  std::error_code error;
  details.executable = std::filesystem::read_symlink(procFile(id_, "exe"), error).string();
  if (error || details.executable.empty()) return std::nullopt;
  const std::optional<long> user = realUser(id_);
  std::optional<std::vector<std::string>> arguments = commandLine(id_);
  if (!user || !arguments) return std::nullopt;
  details.sameUser = *user == static_cast<long>(::getuid());
  details.arguments = std::move(*arguments);
  // Read while the held process was still there: the id was its own
  // throughout, so what was read is its own.
  if (!alive()) return std::nullopt;
  return details;
}

void HeldProcess::kill() const {
  if (handle_) {
    ::syscall(SYS_pidfd_send_signal, handle_.native(), SIGKILL, nullptr, 0);
  } else {
    ::kill(id_, SIGKILL);
  }
}

}  // namespace kalo::platform
