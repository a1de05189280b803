#pragma once

#include "common/protocol/frames.h"
#include "platform/input_stream.h"
#include "platform/output_stream.h"
#include "platform/process.h"
#include "tests/support/standin_service.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::e2e {

// Moves this (single-threaded) test process into a network and mount
// namespace of its own with loopback up, so a real TUN adapter and a service
// on port 443 touch nothing outside it. Returns why when that is impossible.
// The process also becomes a subreaper: a core left behind by an engine
// that was killed becomes its child, for `endLeftoverProcesses`.
std::optional<std::string> enterPrivateNamespace();

// The parent of process `pid`, or -1.
int parentOf(int pid);

// Kills and reaps every child of this process and their process groups, so
// a failed test leaves no core, adapter or namespace behind.
void endLeftoverProcesses();

// The service hosts of the build resolved to loopback by /etc/hosts, and the
// system CA bundle replaced by the stand-in service's CA, both inside the
// namespace: the engine takes no arguments and reads no test settings.
class ServiceInNamespace {
 public:
  ServiceInNamespace();
  ~ServiceInNamespace();  // takes the private files away again
  testing_support::StandinService& service() { return *service_; }
  // The stand-in's listener of the API host (on port 443).
  static std::string apiListener() { return "127.0.0.2"; }
  // Resolves `name` to `address` in the namespace's /etc/hosts from now on;
  // a line that named it before goes.
  void resolve(const std::string& name, const std::string& address);

 private:
  std::unique_ptr<testing_support::StandinService> service_;
};

// Adds the IPv4 `address` (/32) to the loopback interface of this network
// namespace, so servers can listen on it; throws when it cannot.
void addLoopbackAddress(const std::string& address);

// Adds an IPv4 default route over interface `name` with `metric` to this
// network namespace, or with `remove` deletes it, as `ip route` does over
// rtnetlink; throws when the kernel refuses.
void changeDefaultRoute(const std::string& name, std::uint32_t metric, bool remove = false);

// The programs of the build's runtime folder installed as an administrator
// would, under a private tmpfs on /opt (inside the mount namespace).
class InstalledRuntime {
 public:
  InstalledRuntime();
  ~InstalledRuntime();  // takes the tmpfs away again
  static std::string folder() { return "/opt/KaloZuna/runtime"; }
  static std::string tunnel() { return folder() + "/kalo-tunnel"; }
};

// Processes of this mount namespace whose executable lies in `folder`, or
// whose command line contains `argument` when it is given.
std::vector<int> processesFrom(const std::string& folder, const std::string& argument = "");

// A program on pipes: by default the engine, as the worker starts it.
class EngineProcess {
 public:
  explicit EngineProcess(const std::string& program = "", std::vector<std::string> arguments = {});
  int pid() const { return child_.process.id(); }
  ~EngineProcess();
  void send(const std::string& line);  // throws when the program's input is closed
  bool trySend(const std::string& line);
  void closeInput();
  // The next frame, or nothing when none comes within `limit`.
  std::optional<std::string> nextFrame(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit status; -1 (and the engine killed) when it has not ended within `limit`.
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  platform::Child child_;
  std::string pending_;
  bool exited_ = false;
};

// A profile whose core is the stand-in with `scenario` and runtime id `runtime`.
std::string profileFor(const nlohmann::json& scenario, const std::string& runtime,
                       const std::string& extraOutbound = "");

}  // namespace kalo::e2e
