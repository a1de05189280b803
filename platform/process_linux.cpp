#include "platform/process.h"

#include "platform/install_location.h"
#include "platform/wake_pipe.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

extern char** environ;

namespace kalo::platform {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// The three standard streams of a child being set up: the descriptor each
// becomes in the child, and the parent's end of each pipe.
struct Streams {
  int source[3] = {-1, -1, -1};  // duplicated onto 0, 1, 2 in the child
  int parentEnd[3] = {-1, -1, -1};
  int devNull = -1;

  bool open(const ChildSpec& spec) {
    const ChildStream kinds[3] = {spec.input, spec.output, spec.errors};
    for (int i = 0; i < 3; ++i) {
      if (i == 1 && spec.outputTo != nullptr && spec.outputTo->valid()) {
        source[1] = spec.outputTo->native();
        continue;
      }
      if (kinds[i] == ChildStream::Discard) {
        if (devNull < 0) devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0) return false;
        source[i] = devNull;
        continue;
      }
      Pipe pipe;
      if (!pipe.open()) return false;
      source[i] = i == 0 ? pipe.read : pipe.write;
      parentEnd[i] = i == 0 ? pipe.write : pipe.read;
    }
    return true;
  }
  // After the start: the child's ends are no longer needed here. A caller's
  // descriptor (`outputTo`) stays the caller's.
  void closeChildEnds() {
    for (int i = 0; i < 3; ++i) {
      if (parentEnd[i] >= 0) ::close(source[i]);
      source[i] = -1;
    }
    if (devNull >= 0) ::close(devNull);
    devNull = -1;
  }
  void closeAll() {
    closeChildEnds();
    for (int& fd : parentEnd) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  // Hands the parent's ends over to the child's record.
  Child child(int pid) {
    Child started{Process(pid), Handle(parentEnd[0]), Handle(parentEnd[1]), Handle(parentEnd[2])};
    for (int& fd : parentEnd) fd = -1;
    return started;
  }
};

// Waits for process `pid` to end, reaps it and returns its exit status.
int reap(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A pipe whose write end this process holds until it ends: a child that
// closes its own copy and finds the read end hung up knows its parent has gone.
const Pipe& lifeline() {
  static const Pipe pipe = [] {
    Pipe p;
    p.open();
    return p;
  }();
  return pipe;
}

// Starts the child in a PID namespace of its own, killed when the starting
// thread ends: the namespace's first process takes everything below it along
// when it dies. Between clone and exec only async-signal-safe calls are made.
std::variant<Child, StartFailure> startInOwnNamespace(const ChildSpec& spec, Streams& streams, char** argv,
                                                      char** envp) {
  const Pipe& parentAlive = lifeline();
  Pipe report;  // carries errno from the child when exec fails
  if (parentAlive.read < 0 || !report.open()) {
    report.close();
    streams.closeAll();
    return StartFailure::Pipes;
  }
  clone_args args{};
  args.flags = CLONE_NEWPID;
  args.exit_signal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::close(parentAlive.write);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before the line above sent no signal: its end of
    // the lifeline has closed instead.
    pollfd alive{parentAlive.read, POLLIN, 0};
    if (::poll(&alive, 1, 0) > 0 && (alive.revents & (POLLHUP | POLLERR))) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
    if (spec.newSession) {
      ::setsid();
    } else if (spec.newProcessGroup) {
      ::setpgid(0, 0);
    }
    for (int i = 0; i < 3; ++i) {
      if (::dup2(streams.source[i], i) < 0) ::_exit(127);
    }
    // Descriptors 3 and up, except the report pipe (close-on-exec).
    if (report.write > 3) ::close_range(3, static_cast<unsigned>(report.write) - 1, 0);
    ::close_range(static_cast<unsigned>(report.write) + 1, ~0u, 0);
    if (!spec.workingDirectory.empty() && ::chdir(spec.workingDirectory.c_str()) != 0) {
      int error = errno;
      [[maybe_unused]] ssize_t n = ::write(report.write, &error, sizeof error);
      ::_exit(127);
    }
    ::execve(spec.program.c_str(), argv, envp);
    int error = errno;
    [[maybe_unused]] ssize_t n = ::write(report.write, &error, sizeof error);
    ::_exit(127);
  }
  ::close(report.write);
  report.write = -1;
  streams.closeChildEnds();
  if (pid < 0) {
    report.close();
    streams.closeAll();
    return StartFailure::Launch;
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  report.close();
  if (got > 0) {  // exec failed: the child has already ended
    reap(static_cast<int>(pid));
    streams.closeAll();
    return StartFailure::Launch;
  }
  return streams.child(static_cast<int>(pid));
}

}  // namespace

std::variant<Child, StartFailure> startChild(const ChildSpec& spec) {
  Streams streams;
  if (!streams.open(spec)) {
    streams.closeAll();
    return StartFailure::Pipes;
  }

  std::vector<std::string> args{spec.program};
  args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.environment;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (spec.endsWithParent) return startInOwnNamespace(spec, streams, argv.data(), envp.data());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The sources are close-on-exec, so only the three duplicates reach the child.
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, streams.source[i], i);
  // Descriptors the caller inherited without close-on-exec stay out too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!spec.workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  if (spec.newSession) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its own group as well
  } else if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  streams.closeChildEnds();
  if (failed != 0) {
    streams.closeAll();
    return StartFailure::Launch;
  }
  return streams.child(pid);
}

int waitForChild(const Process& child) { return reap(child.id()); }

std::optional<int> exitStatusIfEnded(const Process& child) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (result != 0 && errno == EINTR);
  if (result != 0 || info.si_pid != child.id()) return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

void reapInBackground(Process child) {
  if (!child.valid()) return;
  std::thread([id = child.id()] { reap(id); }).detach();
}

int waitForExit(const Process& child) {
  const int pid = child.id();
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return -1;
  }
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

void sendConsoleBreak(const Process& child) { ::kill(-child.id(), SIGINT); }

void killChild(const Process& child) {
  ::kill(child.id(), SIGKILL);
  ::kill(-child.id(), SIGKILL);  // and whatever it started in its own group
}

bool protectChildren() { return true; }

std::vector<std::string> fixedChildEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=/tmp", "TEMP=/tmp", "TMP=/tmp"};
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::optional<std::string> ownExecutableFolder() {
  std::optional<std::string> self = ownExecutablePath();
  if (!self) return std::nullopt;
  return std::filesystem::path(*self).parent_path().string();
}

}  // namespace kalo::platform

namespace kalo::platform {

ExitWatch::ExitWatch(const Process& child)
    : pid_(child.id()),
      process_(static_cast<int>(::syscall(SYS_pidfd_open, child.id(), 0))),
      wake_(std::make_unique<WakePipe>()) {}

ExitWatch::~ExitWatch() = default;

std::optional<int> ExitWatch::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!wake_->ok()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (true) {
    // The end as waitid sees it, leaving the child unreaped.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) return std::nullopt;
    if (info.si_pid == pid_) return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;

    int timeout = -1;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    // Without a process descriptor (kernels before 5.3) look again now and then.
    if (!process_) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    pollfd fds[2] = {{process_.native(), POLLIN, 0}, {wake_->readEnd().native(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n > 0 && (fds[1].revents & POLLIN)) return std::nullopt;
  }
}

void ExitWatch::interrupt() { wake_->wake(); }

}  // namespace kalo::platform
