/*
 * Builds the closed world the end-to-end programs run in and drives programs inside it.
 * enterPrivateNamespace must come first: the classes here mount over /etc/hosts, the CA folder and
 * /opt, and only then do those mounts stay private. ServiceInNamespace puts the service at the
 * hosts the engine is built for, profileFor makes a body for it to serve, and EngineProcess starts
 * a program, writes lines to it and cuts its output into frames. The process helpers search /proc
 * for what still runs, so that leftovers can be found and killed.
 */
#include "tests/e2e/namespace_setup.h"

#include "engine/api_origins.h"
#include "tests/support/network_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kalo::e2e {
namespace {

std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

// The message takes its cause from errno, so nothing that changes errno may run between the failed
// call and this check.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(why(what));
}

}  // namespace

// The last ')' counts because the name may hold one too: "42 (my (x) app) S 17" gives 17. A
// process that is gone gives an empty line and so -1.
int parentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // pid (comm) state ppid ...: the name may hold spaces, so read after ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  int parent = -1;
  rest >> state >> parent;
  return parent;
}

// The steps build on each other and are not undone: after a failure past the unshare, the process
// stays in its new namespaces, so callers must skip or quit.
std::optional<std::string> enterPrivateNamespace() {
  if (::geteuid() != 0) return "needs root for a network namespace and a TUN adapter";
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return why("cannot make private namespaces");
  // Where / is a shared mount, the new namespace still passes its mounts on to the old one.
  // Without this step the later mounts over /etc and /opt could show up outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("cannot make / private");
  // A new network namespace starts with loopback down. Its flags are read first so that the others
  // are kept.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  if (!up) return why("cannot bring loopback up");
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return why("no /dev/net/tun");
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return why("cannot become a subreaper");
  return std::nullopt;
}

namespace {

// The process ids under /proc.
std::vector<int> allProcesses() {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Direct children only, zombies included; deeper descendants appear here once they are handed to
// this subreaper.
std::vector<int> ownChildren() {
  std::vector<int> children;
  for (int pid : allProcesses()) {
    if (parentOf(pid) == ::getpid()) children.push_back(pid);
  }
  return children;
}

}  // namespace

// Takes every child, whoever started it. An EngineProcess that is still alive must have gone
// through waitForExit first, or its destructor would act on a process already reaped here.
void endLeftoverProcesses() {
  // A killed parent's children are handed to us only once it is reaped, so
  // look again until no child is left.
  for (int round = 0; round < 50; ++round) {
    std::vector<int> children = ownChildren();
    if (children.empty()) return;
    for (int pid : children) {
      ::kill(-pid, SIGKILL);  // its group, when it leads one
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServiceInNamespace::ServiceInNamespace() {
  const engine::ApiHosts hosts = engine::ApiHosts::builtIn();
  // All three hosts need port 443, so each gets a loopback address of its own. The hosts file
  // written below must hold the same pairs.
  service_ = std::make_unique<testing_support::StandinService>(
      std::vector<testing_support::StandinService::Host>{{hosts.apiHost, "127.0.0.2"},
                                                         {hosts.frontHosts[0], "127.0.0.3", {hosts.frontOrigins[0]}},
                                                         {hosts.frontHosts[1], "127.0.0.4", {hosts.frontOrigins[1]}}},
      443);

  // Private copies, visible only inside this mount namespace.
  check(::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "size=1m") == 0, "mount a private CA folder");
  std::ifstream ca(service_->caFile());
  std::ofstream bundle("/etc/ssl/certs/ca-certificates.crt");
  bundle << ca.rdbuf();
  bundle.close();

  // resolve builds the same name again to find this file. It must be written before the bind
  // mount, which needs an existing file.
  const std::string hostsFile = service_->caFile() + ".hosts";
  std::ofstream(hostsFile) << "127.0.0.1 localhost\n127.0.0.2 " << hosts.apiHost << "\n127.0.0.3 "
                           << hosts.frontHosts[0] << "\n127.0.0.4 " << hosts.frontHosts[1] << "\n";
  check(::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0, "bind /etc/hosts");
}

void ServiceInNamespace::resolve(const std::string& name, const std::string& address) {
  const std::string hostsFile = service_->caFile() + ".hosts";
  std::ifstream in(hostsFile);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string lineAddress, lineName;
    fields >> lineAddress >> lineName;
    if (lineName != name) kept += line + "\n";
  }
  in.close();
  // Rewritten in place: the bind mount on /etc/hosts holds this very file.
  std::ofstream out(hostsFile, std::ios::trunc);
  out << kept << address << " " << name << "\n";
  out.close();
  check(static_cast<bool>(out), "rewrite the private hosts file");
}

void addLoopbackAddress(const std::string& address) {
  // Each address gets an alias label of its own; the interface's own
  // address stays.
  static int aliases = 0;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(s >= 0, "open a socket for the loopback address");
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo:%d", ++aliases);
  auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  in->sin_family = AF_INET;
  bool ok = ::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1;
  ok = ok && ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
  in->sin_addr.s_addr = INADDR_NONE;  // 255.255.255.255: this address alone
  ok = ok && ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  ::close(s);
  check(ok, "add " + address + " to loopback");
}

void changeDefaultRoute(const std::string& name, std::uint32_t metric, bool remove) {
  const unsigned index = ::if_nametoindex(name.c_str());
  check(index != 0, "find the interface " + name);
  rtmsg head = testing_support::routeOf(AF_INET);
  head.rtm_scope = RT_SCOPE_LINK;  // straight over the link, without a gateway
  const testing_support::Payload route = testing_support::Payload(head).u32(RTA_OIF, index).u32(RTA_PRIORITY, metric);
  testing_support::Configurator kernel;
  // With NLM_F_EXCL, adding a route that exists already is an error instead of passing unnoticed.
  const int error =
      remove ? kernel.request(RTM_DELROUTE, 0, route) : kernel.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
  // The request returns its error as a value; check reads errno for the message.
  errno = error;
  check(error == 0, std::string(remove ? "delete" : "add") + " the default route over " + name);
}

// The mounts go before the service_ member is destroyed. Detaching works even while a process
// still has a file there open.
ServiceInNamespace::~ServiceInNamespace() {
  ::umount2("/etc/hosts", MNT_DETACH);
  ::umount2("/etc/ssl/certs", MNT_DETACH);
}

InstalledRuntime::InstalledRuntime() {
  check(::mount("tmpfs", "/opt", "tmpfs", 0, "size=256m,mode=0755") == 0, "mount a private /opt");
  namespace fs = std::filesystem;
  fs::create_directories(folder());
  for (const char* program : {"kalo-tunnel", "kalo-engine", "xray"}) {
    fs::copy_file(std::string(KALO_RUNTIME_DIR) + "/" + program, folder() + "/" + program);
    fs::permissions(folder() + "/" + program, fs::perms(0755));
  }
  // The mode of a new folder depends on the umask, so both are set outright.
  fs::permissions("/opt/KaloZuna", fs::perms(0755));
  fs::permissions(folder(), fs::perms(0755));
}

InstalledRuntime::~InstalledRuntime() { ::umount2("/opt", MNT_DETACH); }

std::vector<int> processesFrom(const std::string& folder, const std::string& argument) {
  // Tests running side by side use the same paths in mount namespaces of
  // their own; only processes in this one count.
  std::error_code ownError;
  const auto ownMounts = std::filesystem::read_symlink("/proc/self/ns/mnt", ownError);
  std::vector<int> found;
  for (int pid : allProcesses()) {
    const std::filesystem::path entry = "/proc/" + std::to_string(pid);
    std::error_code linkError;
    // A process may end between the listing and this read; the failed link then leaves it out.
    if (std::filesystem::read_symlink(entry / "ns" / "mnt", linkError) != ownMounts || linkError) continue;
    const std::string exe = std::filesystem::read_symlink(entry / "exe", linkError).string();
    std::ifstream cmdline(entry / "cmdline");
    std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // The added slash keeps /opt/a from matching /opt/ab/x. When an argument is given the folder
    // is ignored. Arguments are parted by NUL bytes in cmdline, so a text with a space never
    // matches across two of them.
    const bool matches =
        argument.empty() ? exe.rfind(folder + "/", 0) == 0 : arguments.find(argument) != std::string::npos;
    if (matches && pid != ::getpid()) found.push_back(pid);
  }
  return found;
}

EngineProcess::EngineProcess(const std::string& program, std::vector<std::string> arguments) {
  // A program that refuses to run may end before it reads its input; a
  // write to it then fails instead of ending the test program.
  std::signal(SIGPIPE, SIG_IGN);
  platform::ChildSpec spec;
  spec.program = program.empty() ? std::string(KALO_RUNTIME_DIR) + "/kalo-engine" : program;
  spec.arguments = std::move(arguments);
  spec.environment = platform::fixedChildEnvironment();
  auto child = platform::startChild(spec);
  if (!std::holds_alternative<platform::Child>(child)) throw std::runtime_error("cannot start the engine");
  child_ = std::get<platform::Child>(std::move(child));
}

EngineProcess::~EngineProcess() {
  closeInput();
  // After waitForExit the process is already reaped and its id may belong to another one, so it
  // must not be signalled again.
  if (!exited_) {
    platform::killChild(child_.process);
    platform::waitForChild(child_.process);
  }
  child_.output.reset();
  child_.errors.reset();
}

void EngineProcess::send(const std::string& line) {
  if (!trySend(line)) throw std::runtime_error("engine input closed");
}

bool EngineProcess::trySend(const std::string& line) { return platform::writeAll(child_.input, line); }

void EngineProcess::closeInput() { child_.closeInput(); }

// One read may bring several frames or part of one: after "a\nb" this returns "a\n" and keeps "b"
// in pending_ for the next call. The limit covers the whole call, however many reads it takes. A
// frame already in pending_ is returned even with a limit of zero; the end of the output looks the
// same as a timeout.
std::optional<std::string> EngineProcess::nextFrame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{child_.output.native(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(child_.output.native(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

int EngineProcess::waitForExit(std::chrono::milliseconds limit) {
  // Set at once because each way out of here leaves no child to reap: it was reaped, or waitpid
  // found none. A second call therefore returns -1.
  exited_ = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(child_.process.id(), &status, WNOHANG);
    if (got == child_.process.id()) break;
    if (got < 0 && errno != EINTR) return -1;
    // Checked only after waitpid, so even a limit of zero gets the status of a program that has
    // already ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::killChild(child_.process);
      platform::waitForChild(child_.process);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The way shells report it: a program ended by SIGKILL, signal 9, gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string profileFor(const nlohmann::json& scenario, const std::string& runtime, const std::string& extraOutbound) {
  nlohmann::json outbounds = nlohmann::json::array(
      {{{"tag", "r1"}, {"protocol", "vless"}}, {{"tag", "standin-scenario"}, {"settings", {{"standin", scenario}}}}});
  if (!extraOutbound.empty()) outbounds.push_back({{"tag", extraOutbound}});
  return nlohmann::json{{"outbounds", outbounds},
                        {"routing", {{"rules", nlohmann::json::array()}}},
                        {"inbounds", nlohmann::json::array()},
                        {"dns", {{"servers", {"10.67.0.2"}}}},
                        {"meta",
                         {{"kaloRuntime", runtime},
                          {"kaloRouteRevision", "0123456789abcdef01234567"},
                          {"kaloRoutes", {{"r1", {{"routeId", "111111111111111111111111"}, {"tech", "vless"}}}}}}}}
      .dump();
}

}  // namespace kalo::e2e
