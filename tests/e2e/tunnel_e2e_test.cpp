// kalo-tunnel installed under /opt inside a private mount and network
// namespace: the broker, its worker (started directly, as root needs no
// elevation prompt), the engine and the stand-in core with a real adapter.
#include "tests/e2e/namespace_setup.h"

#include "platform/network_adapter.h"
#include "platform/random_bytes.h"
#include "tests/support/spare_user.h"
#include "tunnel/broker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kalo::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = enterPrivateNamespace()) GTEST_SKIP() << *reason;
    service_ = std::make_unique<ServiceInNamespace>();
    runtime_ = std::make_unique<InstalledRuntime>();
    service_->service().healthy();
    service_->service().rule({{"path", "/v1/subscription/auto"},
                              {"body", profileFor({{"statsIntervalMs", 200}}, "aaaaaaaaaaaaaaaaaaaaaaaa")}});
  }
  void TearDown() override {
    service_.reset();
    endLeftoverProcesses();
    runtime_.reset();
  }

  static bool adapterUp() { return platform::interfaceUpWithAddress("kalozuna0", "10.67.0.1"); }

  static bool frameUntil(EngineProcess& tunnel, const std::string& state, std::vector<std::string>& seen) {
    while (auto frame = tunnel.nextFrame()) {
      seen.push_back(*frame);
      if (Json::parse(*frame, nullptr, false).value("state", "") == state) return true;
    }
    return false;
  }

  // Waits until no program of the runtime folder runs any more.
  static bool nothingLeft(std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processesFrom(InstalledRuntime::folder()).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The worker: the broker's child running the installed program.
  static int workerOf(int broker) {
    for (int pid : processesFrom(InstalledRuntime::folder())) {
      if (parentOf(pid) == broker) return pid;
    }
    return -1;
  }

  // The pipe key, the last word of the worker's command line.
  static std::string pipeKeyOf(int broker) {
    std::ifstream cmdline("/proc/" + std::to_string(workerOf(broker)) + "/cmdline");
    std::string word, key;
    while (std::getline(cmdline, word, '\0')) key = word;
    return key;
  }

  // A connected chain, its frames so far in `frames`.
  std::unique_ptr<EngineProcess> connect(std::vector<std::string>& frames) {
    auto tunnel = std::make_unique<EngineProcess>(InstalledRuntime::tunnel());
    tunnel->send(R"({"token":"aa.bb.cc"})"
                 "\n");
    EXPECT_TRUE(frameUntil(*tunnel, "connected", frames)) << ::testing::PrintToString(frames);
    return tunnel;
  }

  std::unique_ptr<ServiceInNamespace> service_;
  std::unique_ptr<InstalledRuntime> runtime_;
};

TEST_F(TunnelEndToEnd, CarriesAConnectionFromRequestToDisconnected) {
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(frames.back(), "{\"state\":\"connected\"}\n");
  EXPECT_TRUE(adapterUp());
  ASSERT_TRUE(frameUntil(*tunnel, "traffic", frames));
  EXPECT_EQ(Json::parse(frames.back())["stats"]["routeRevision"], "0123456789abcdef01234567");

  tunnel->closeInput();
  ASSERT_TRUE(frameUntil(*tunnel, "disconnected", frames)) << ::testing::PrintToString(frames);
  EXPECT_EQ(frames.back(), "{\"state\":\"disconnected\"}\n");
  EXPECT_FALSE(tunnel->nextFrame(300ms).has_value());
  EXPECT_EQ(tunnel->waitForExit(), 0);
  EXPECT_TRUE(nothingLeft());
  EXPECT_FALSE(adapterUp());
}

TEST_F(TunnelEndToEnd, LeavesNoEngineWhenTheWorkerIsKilled) {
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  ASSERT_FALSE(HasFailure());
  const int worker = workerOf(tunnel->pid());
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGKILL);
  // The engine and the core die with the worker; the broker sees the pipe end.
  EXPECT_EQ(tunnel->waitForExit(), 0);
  EXPECT_TRUE(nothingLeft(5s)) << ::testing::PrintToString(processesFrom(InstalledRuntime::folder()));
  EXPECT_FALSE(adapterUp());
}

TEST_F(TunnelEndToEnd, LeavesNoEngineWhenTheBrokerIsKilled) {
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  ASSERT_FALSE(HasFailure());
  const std::string key = pipeKeyOf(tunnel->pid());
  ASSERT_EQ(key.size(), 32u);
  ::kill(tunnel->pid(), SIGKILL);
  EXPECT_EQ(tunnel->waitForExit(), 128 + SIGKILL);
  // The worker reads the end of its input and ends the engine as usual.
  EXPECT_TRUE(nothingLeft()) << ::testing::PrintToString(processesFrom(InstalledRuntime::folder()));
  EXPECT_FALSE(adapterUp());

  // A killed broker cannot remove its pipe's folder; the next broker of the
  // same user does.
  EngineProcess next(InstalledRuntime::tunnel());
  for (int i = 0; i < 500 && fs::exists(fs::symlink_status("/tmp/KALOZuna-" + key)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/KALOZuna-" + key)));
  next.closeInput();
  EXPECT_EQ(next.waitForExit(), 0);
  fs::remove_all("/tmp/KALOZuna-" + key);
}

TEST_F(TunnelEndToEnd, EndsInOrderOnARequestToEndAnInterruptOrAHangUp) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    std::vector<std::string> frames;
    auto tunnel = connect(frames);
    ASSERT_FALSE(HasFailure()) << signal;
    const std::string key = pipeKeyOf(tunnel->pid());
    ASSERT_EQ(key.size(), 32u);
    ::kill(tunnel->pid(), signal);  // taken as the end of the input
    ASSERT_TRUE(frameUntil(*tunnel, "disconnected", frames)) << signal << ::testing::PrintToString(frames);
    EXPECT_EQ(tunnel->waitForExit(), 0) << signal;
    EXPECT_TRUE(nothingLeft()) << signal;
    EXPECT_FALSE(fs::exists("/tmp/KALOZuna-" + key)) << signal;  // the broker took its pipe away
  }
}

// The worker's command line, which anyone can read, names the broker's
// process id and the pipe key. Another local user who gets a process with
// that id once the broker has ended, makes the pipe at its place and runs
// the installed broker's program in that process, held by a debugger at
// its start, must not become the worker's broker: the worker would run
// that user's requests with administrator rights and hand back what the
// engine writes.
TEST_F(TunnelEndToEnd, AnotherUserCannotPoseAsTheBrokerOfAWorker) {
  const unsigned other = test_users::spareUser();
  const std::string key = tunnel::hexKey(*platform::randomBytes(16));
  const std::string folder = "/tmp/KALOZuna-" + key, socketPath = folder + "/pipe";
  const std::string program = InstalledRuntime::tunnel();
  const std::string request = R"({"token":"aa.bb.cc"})"
                              "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  int report[2], ready[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);

  // From here to the exec the child makes system calls only.
  const pid_t impostor = ::fork();
  if (impostor == 0) {
    if (!test_users::becomeUser(other) || ::mkdir(folder.c_str(), 0700) != 0) ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
      ::_exit(3);
    }
    if (::fork() == 0) {
      // The user's helper holds the listener, answers as the broker would
      // and hands on whatever comes back.
      ::alarm(30);
      const int connection = ::accept(listener, nullptr, nullptr);
      ::send(connection, "\x01", 1, MSG_NOSIGNAL);
      ::send(connection, request.data(), request.size(), MSG_NOSIGNAL);
      ::shutdown(connection, SHUT_WR);
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(connection, buffer, sizeof buffer)) > 0) {
        if (::write(report[1], buffer, static_cast<std::size_t>(n)) != n) break;
      }
      ::_exit(0);
    }
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));  // stops at once
    ::_exit(4);
  }
  ::close(report[1]);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(impostor, &status, 0), impostor);
  ASSERT_TRUE(WIFSTOPPED(status));
  std::error_code error;
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(impostor) + "/exe", error).string(), program);

  platform::ChildSpec spec;
  spec.program = program;
  spec.arguments = {"--worker", std::to_string(impostor), key};
  spec.environment = platform::fixedChildEnvironment();
  spec.input = spec.output = spec.errors = platform::ChildStream::Discard;
  const platform::Process worker = std::move(std::get<platform::Child>(platform::startChild(spec)).process);
  std::optional<int> ended = platform::ExitWatch(worker).wait(20s);
  EXPECT_EQ(ended, std::optional<int>(1));

  // Nothing of an engine came back to the other user.
  std::string handedBack;
  pollfd wait{report[0], POLLIN, 0};
  char buffer[4096];
  ssize_t n;
  while (::poll(&wait, 1, 1000) > 0 && (n = ::read(report[0], buffer, sizeof buffer)) > 0) {
    handedBack.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(handedBack, "");
  ::close(report[0]);
  if (!ended) platform::killChild(worker);
  platform::waitForChild(worker);
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
  fs::remove_all(folder);
}

// The pkexec stand-in, setuid root at /usr/bin/pkexec inside this mount
// namespace: an overlay on /usr/bin whose upper layer lies on a tmpfs of its
// own, both gone again at the end.
class PkexecInPlace {
 public:
  static constexpr char kPath[] = "/usr/bin/pkexec";
  ~PkexecInPlace() {
    if (overlaid_) ::umount2("/usr/bin", MNT_DETACH);
    if (!layers_.empty()) {
      ::umount2(layers_.c_str(), MNT_DETACH);
      ::rmdir(layers_.c_str());
    }
  }
  // Why it cannot be put in place; empty once it is.
  std::string install() {
    char folder[] = "/tmp/kalo-pkexec-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    layers_ = folder;
    if (::mount("tmpfs", folder, "tmpfs", 0, "size=64m,mode=0700") != 0) {
      return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    fs::create_directories(layers_ + "/upper");
    fs::create_directories(layers_ + "/work");
    const std::string options = "lowerdir=/usr/bin,upperdir=" + layers_ + "/upper,workdir=" + layers_ + "/work";
    if (::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) {
      return std::string("cannot lay an overlay on /usr/bin: ") + std::strerror(errno);
    }
    overlaid_ = true;
    fs::copy_file(KALO_PKEXEC_STANDIN_PATH, kPath, fs::copy_options::overwrite_existing);
    fs::permissions(kPath, fs::perms(04755));
    return "";
  }
  // The user the stand-in names in PKEXEC_UID from now on.
  static void name(unsigned user) { std::ofstream(std::string(kPath) + ".uid") << user; }

 private:
  std::string layers_;
  bool overlaid_ = false;
};

// The real user id of process `pid`, or -1.
long long realUserOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) return std::stoll(line.substr(4));
  }
  return -1;
}

// The value of `name` in the environment process `pid` started with.
std::optional<std::string> environmentOf(int pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(file, entry, '\0')) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A broker of an unprivileged user elevates its worker through pkexec,
// which becomes the worker in the process the broker started and names in
// PKEXEC_UID the user that called it. The worker takes the pipe only when
// its folder belongs to the user so named: for the broker's own user the
// chain connects; for another user the worker refuses before the
// handshake and the broker fails with its error line.
TEST_F(TunnelEndToEnd, AnUnprivilegedBrokersWorkerTakesOnlyThePipeOfTheUserPkexecNames) {
  PkexecInPlace pkexec;
  const std::string failure = pkexec.install();
  ASSERT_EQ(failure, "");
  const unsigned user = test_users::spareUser();
  const std::string id = std::to_string(user);
  struct Case {
    const char* name;
    unsigned named;  // in PKEXEC_UID
    bool connects;
  };
  for (const Case& c : {Case{"the broker's user", user, true}, Case{"another user", user - 1, false}}) {
    SCOPED_TRACE(c.name);
    PkexecInPlace::name(c.named);
    EngineProcess tunnel("/usr/bin/setpriv",
                         {"--reuid=" + id, "--regid=" + id, "--clear-groups", InstalledRuntime::tunnel()});
    tunnel.send(R"({"token":"aa.bb.cc"})"
                "\n");
    std::vector<std::string> frames;
    if (c.connects) {
      ASSERT_TRUE(frameUntil(tunnel, "connected", frames)) << ::testing::PrintToString(frames);
      EXPECT_EQ(realUserOf(tunnel.pid()), static_cast<long long>(user));
      const int worker = workerOf(tunnel.pid());
      EXPECT_EQ(realUserOf(worker), 0);
      EXPECT_EQ(environmentOf(worker, "PKEXEC_UID"), id);
      tunnel.closeInput();
      EXPECT_TRUE(frameUntil(tunnel, "disconnected", frames)) << ::testing::PrintToString(frames);
      EXPECT_EQ(tunnel.waitForExit(), 0);
    } else {
      EXPECT_EQ(tunnel.nextFrame(20s).value_or("(nothing)"), "{\"state\":\"error\"}\n");
      EXPECT_EQ(tunnel.waitForExit(), 1);
    }
    EXPECT_TRUE(nothingLeft()) << ::testing::PrintToString(processesFrom(InstalledRuntime::folder()));
  }
  std::size_t profiles = 0;
  for (const auto& record : service_->service().requests()) profiles += record["path"] == "/v1/subscription/auto";
  EXPECT_EQ(profiles, 1u) << "the refused worker's engine asked for a profile";
}

// An engine that ignores its input, so that only the worker's end can stop it.
void installDeafEngine() {
  const std::string engine = InstalledRuntime::folder() + "/kalo-engine";
  fs::remove(engine);
  std::ofstream(engine) << "#!/bin/sh\nexec /bin/sleep 86399\n";
  fs::permissions(engine, fs::perms(0755));
}
bool deafEngineRuns() { return !processesFrom("", "86399").empty(); }

TEST_F(TunnelEndToEnd, KillsTheEngineTogetherWithTheWorker) {
  installDeafEngine();
  EngineProcess tunnel(InstalledRuntime::tunnel());
  for (int i = 0; i < 500 && !deafEngineRuns(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(deafEngineRuns());
  ::kill(workerOf(tunnel.pid()), SIGKILL);
  for (int i = 0; i < 100 && deafEngineRuns(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(deafEngineRuns());
  EXPECT_EQ(tunnel.waitForExit(5s), 0);
}

TEST_F(TunnelEndToEnd, EndsAnEngineThatOutstaysItsInputBy10Seconds) {
  installDeafEngine();
  EngineProcess tunnel(InstalledRuntime::tunnel());
  for (int i = 0; i < 500 && !deafEngineRuns(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(deafEngineRuns());
  const auto begun = std::chrono::steady_clock::now();
  tunnel.closeInput();
  EXPECT_EQ(tunnel.waitForExit(), 0);  // the worker's end closes the pipe
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 13s);
  for (int i = 0; i < 100 && deafEngineRuns(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(deafEngineRuns());
}

// Every way a copy can fail the install check; each ends with the error line
// before anything else is started.
TEST_F(TunnelEndToEnd, RefusesToRunFromAnywhereButTheProtectedInstallFolder) {
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // gives the program to start
    std::function<void()> undo;
  };
  const std::string folder = InstalledRuntime::folder();
  const std::string elsewhere = "/opt/elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  for (const Case& c : std::vector<Case>{
           {"copy outside the install folder",
            [&] {
              fs::copy_file(folder + "/kalo-tunnel", elsewhere + "/kalo-tunnel", fs::copy_options::overwrite_existing);
              return elsewhere + "/kalo-tunnel";
            },
            [] {}},
           {"installed name linked to a copy",
            [&] {
              fs::rename(folder + "/kalo-tunnel", elsewhere + "/kalo-tunnel");
              fs::create_symlink(elsewhere + "/kalo-tunnel", folder + "/kalo-tunnel");
              return folder + "/kalo-tunnel";
            },
            [&] {
              fs::remove(folder + "/kalo-tunnel");
              fs::rename(elsewhere + "/kalo-tunnel", folder + "/kalo-tunnel");
            }},
           {"engine linked elsewhere",
            [&] {
              fs::rename(folder + "/kalo-engine", elsewhere + "/kalo-engine");
              fs::create_symlink(elsewhere + "/kalo-engine", folder + "/kalo-engine");
              return folder + "/kalo-tunnel";
            },
            [&] {
              fs::remove(folder + "/kalo-engine");
              fs::rename(elsewhere + "/kalo-engine", folder + "/kalo-engine");
            }},
           {"engine missing",
            [&] {
              fs::rename(folder + "/kalo-engine", elsewhere + "/kalo-engine");
              return folder + "/kalo-tunnel";
            },
            [&] { fs::rename(elsewhere + "/kalo-engine", folder + "/kalo-engine"); }},
           {"folder writable by its group",
            [&] {
              fs::permissions("/opt/KaloZuna", fs::perms(0775));
              return folder + "/kalo-tunnel";
            },
            [] { fs::permissions("/opt/KaloZuna", fs::perms(0755)); }},
           {"program writable by others",
            [&] {
              fs::permissions(folder + "/kalo-tunnel", fs::perms(0757));
              return folder + "/kalo-tunnel";
            },
            [&] { fs::permissions(folder + "/kalo-tunnel", fs::perms(0755)); }},
           {"core linked elsewhere",
            [&] {
              fs::rename(folder + "/xray", elsewhere + "/xray");
              fs::create_symlink(elsewhere + "/xray", folder + "/xray");
              return folder + "/kalo-tunnel";
            },
            [&] {
              fs::remove(folder + "/xray");
              fs::rename(elsewhere + "/xray", folder + "/xray");
            }},
           {"core missing",
            [&] {
              fs::rename(folder + "/xray", elsewhere + "/xray");
              return folder + "/kalo-tunnel";
            },
            [&] { fs::rename(elsewhere + "/xray", folder + "/xray"); }},
           {"core writable by its group",
            [&] {
              fs::permissions(folder + "/xray", fs::perms(0775));
              return folder + "/kalo-tunnel";
            },
            [&] { fs::permissions(folder + "/xray", fs::perms(0755)); }},
           {"core owned by a user",
            [&] {
              EXPECT_EQ(::chown((folder + "/xray").c_str(), 1000, 1000), 0);
              return folder + "/kalo-tunnel";
            },
            [&] { EXPECT_EQ(::chown((folder + "/xray").c_str(), 0, 0), 0); }},
           {"folder owned by a user",
            [&] {
              EXPECT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
              return folder + "/kalo-tunnel";
            },
            [&] { EXPECT_EQ(::chown(folder.c_str(), 0, 0), 0); }},
       }) {
    const std::string program = c.prepare();
    {
      EngineProcess tunnel(program);
      // It may refuse before it reads the line, and its input closes then.
      tunnel.trySend(R"({"token":"aa.bb.cc"})"
                     "\n");
      EXPECT_EQ(tunnel.nextFrame(5s).value_or("(nothing)"), "{\"state\":\"error\"}\n") << c.name;
      EXPECT_EQ(tunnel.waitForExit(), 1) << c.name;
    }
    EXPECT_TRUE(processesFrom(folder).empty()) << c.name;  // no worker, no engine
    c.undo();
  }

  // Put right again, the installed copy runs.
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  tunnel->closeInput();
  EXPECT_TRUE(frameUntil(*tunnel, "disconnected", frames));
  EXPECT_EQ(tunnel->waitForExit(), 0);
}

TEST_F(TunnelEndToEnd, WritesNothingAndFailsForAnyOtherCommandLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--worker"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--worker", "1", "0123456789abcdef0123456789abcdef", "extra"}}) {
    platform::ChildSpec spec;
    spec.program = InstalledRuntime::tunnel();
    spec.arguments = args;
    spec.environment = platform::fixedChildEnvironment();
    spec.input = platform::ChildStream::Discard;
    auto child = std::get<platform::Child>(platform::startChild(spec));
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child.output.native(), buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(platform::waitForChild(child.process), 1) << args[0];
    EXPECT_EQ(out, "") << args[0];
    child.output.reset();
    child.errors.reset();
  }
}

}  // namespace
}  // namespace kalo::e2e
