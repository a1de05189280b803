/*
 * Starts a program with one end of a socket pair as its standard input and output, then exchanges
 * JSON lines with it. The constructor must see the ready line before askLine() will send anything.
 * Both wait in readLine(), which takes lines from buffered_ and calls fill() for more bytes until
 * a deadline passes. Failures come back as failure_ or as an error object.
 */
#include "testing/json-lines/line_child.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <utility>

extern char** environ;

namespace kalo::testing_support {

LineChild::LineChild(const std::string& program, const std::vector<std::string>& arguments, std::string name,
                     int readyLimitMs)
    : name_(std::move(name)) {
  int ends[2];
  // Close-on-exec keeps the original descriptors out of the started program; the copies made by
  // dup2 below do not inherit the flag and survive.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    failure_ = "socketpair failed";
    return;
  }
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  // posix_spawn returns its error number, and it searches no PATH, so the program must be given as
  // a path.
  const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  socket_ = ends[0];
  if (failed != 0) {
    pid_ = -1;
    failure_ = "cannot start " + program;
    return;
  }
  const std::optional<std::string> line = readLine(readyLimitMs);
  if (!line) {
    failure_ = name_ + " said nothing within " + std::to_string(readyLimitMs) + " ms";
    return;
  }
  // Parsing without exceptions yields a discarded value for malformed text, which fails the object
  // test below and ends up quoted in failure_.
  const nlohmann::json first = nlohmann::json::parse(*line, nullptr, false);
  ready_ = first.is_object() && first.contains("ready") && first["ready"] == true;
  if (!ready_) failure_ = name_ + " did not start: " + *line;
}

LineChild::~LineChild() { stop(); }

void LineChild::stop() {
  // Closing only the sending direction gives the child its end of input while it can still write
  // its last answers.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_WR);
  if (pid_ > 0) {
    int status = 0;
    // Its end of input ends it; waiting here is only its grace time.
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
    // Zero means the child still runs after 500 waits of 10 ms. If the loop already reaped it,
    // this call returns -1 and nothing is killed.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

nlohmann::json LineChild::ask(const nlohmann::json& request, int limitMs) { return askLine(request.dump(), limitMs); }

nlohmann::json LineChild::askLine(const std::string& request, int limitMs) {
  if (!ready_) return {{"error", name_ + " is not ready: " + failure_}};
  const std::string line = request + "\n";
  // send() may take only part of a long line, so the loop goes on from the first unsent byte.
  for (std::size_t sent = 0; sent < line.size();) {
    // With MSG_NOSIGNAL a child that has gone gives an error here instead of a SIGPIPE that would
    // end this process.
    const ssize_t wrote = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return {{"error", name_ + " takes no more requests"}};
    sent += static_cast<std::size_t>(wrote);
  }
  const std::optional<std::string> answer = readLine(limitMs);
  if (!answer) return {{"error", "no answer from " + name_ + " within " + std::to_string(limitMs) + " ms"}};
  nlohmann::json parsed = nlohmann::json::parse(*answer, nullptr, false);
  if (parsed.is_discarded()) return {{"error", name_ + " answered no JSON: " + *answer}};
  return parsed;
}

std::optional<std::string> LineChild::readLine(int limitMs) {
  // One deadline covers every pass, so a line arriving in pieces cannot stretch the wait beyond
  // the limit.
  const QDeadlineTimer deadline(limitMs);
  for (;;) {
    if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      // Bytes after the line feed stay buffered for the next call.
      buffered_.erase(0, end + 1);
      return line;
    }
    if (deadline.hasExpired() || !fill(static_cast<int>(deadline.remainingTime()))) return std::nullopt;
  }
}

bool LineChild::fill(int limitMs) {
  if (QCoreApplication::instance() != nullptr) {
    // Wait in the event loop, so that this process goes on serving the bus.
    QEventLoop loop;
    QSocketNotifier readable(socket_, QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
  } else {
    pollfd wanted{socket_, POLLIN, 0};
    ::poll(&wanted, 1, limitMs);
  }
  char buffer[65536];
  // The wait may have ended by timeout with nothing to read, so this must not block.
  const ssize_t got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got > 0) buffered_.append(buffer, static_cast<std::size_t>(got));
  if (got == 0) return false;
  // Finding no data is not the end: readLine() tries again and checks its deadline.
  return got > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace kalo::testing_support
