// standin-core: test equipment that stands in for the proxy core. It reads
// its configuration from standard input like the real core, brings up the
// TUN adapter "kalozuna0" (for real, or as a marker file), prints statistics
// lines, and ends on SIGINT. Its environment is fixed by the engine, so a
// test steers it through the configuration: the settings of an outbound
// tagged "standin-scenario" hold the scenario under "standin".
//
// Scenario keys (all optional):
//   readyAfterMs    bring the adapter up this long after the start (0)
//   neverReady      never bring the adapter up
//   flapMs          after coming up, take the adapter down and up every flapMs
//   adapterFile     mark readiness by creating this file instead of a TUN
//   lines           [{"stream":"stdout"|"stderr","text":…,"afterMs":…}]
//   exitAfterMs     exit this long after the start, with exitCode (0)
//   ignoreSigint    keep running after SIGINT
//   statsIntervalMs print a statistics line this often (1000; 0 for none)
//   oversizedStats  make the first statistics line longer than 131072 bytes
//   invalidStats    print statistics lines that do not decode
//   recordFile      write argv, environment, working folder, configuration,
//                   process id, start and adapter-up times and the signals
//                   received to this file as JSON
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

std::atomic<int> interrupts{0};

void onInterrupt(int) { interrupts.fetch_add(1); }

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The TUN adapter with its two addresses, or a marker file in its place.
class Adapter {
 public:
  explicit Adapter(std::string markerFile) : marker_(std::move(markerFile)) {}
  ~Adapter() { down(true); }

  bool up() {
    if (!marker_.empty()) {
      std::ofstream(marker_) << "up\n";
      return true;
    }
    if (tun_ < 0 && !create()) return false;
    return setFlags(true);
  }

  void down(bool destroy = false) {
    if (!marker_.empty()) {
      std::remove(marker_.c_str());
      return;
    }
    if (tun_ < 0) return;
    setFlags(false);
    if (destroy) {
      ::close(tun_);
      tun_ = -1;
    }
  }

 private:
  bool create() {
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun_ < 0) return fail("open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "kalozuna0", IFNAMSIZ - 1);
    if (::ioctl(tun_, TUNSETIFF, &ifr) != 0) return fail("create tun device");

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto* address = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.67.0.1", &address->sin_addr);
    bool ok = ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
    ::inet_pton(AF_INET, "255.255.255.252", &address->sin_addr);
    ok = ok && ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
    ::close(s);
    if (!ok) return fail("set interface address");

    // IPv6 may be off in a test namespace; the engine only needs IPv4.
    struct {
      in6_addr address;
      std::uint32_t prefixLength;
      int index;
    } v6{};
    int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s6 >= 0 && ::ioctl(s6, SIOCGIFINDEX, &ifr) == 0) {
      v6.index = ifr.ifr_ifindex;
      v6.prefixLength = 126;
      ::inet_pton(AF_INET6, "fd60:4:6b61::1", &v6.address);
      ::ioctl(s6, SIOCSIFADDR, &v6);
    }
    if (s6 >= 0) ::close(s6);
    return true;
  }

  bool setFlags(bool up) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "kalozuna0", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    }
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok || fail("set interface flags");
  }

  static bool fail(const char* what) {
    std::cerr << "standin-core: failed to " << what << ": " << std::strerror(errno) << std::endl;
    return false;
  }

  std::string marker_;
  int tun_ = -1;
};

class Record {
 public:
  Record(std::string path, Json base) : path_(std::move(path)), data_(std::move(base)) { save(); }
  void set(const std::string& key, Json value) {
    data_[key] = std::move(value);
    save();
  }
  void append(const std::string& key, Json value) {
    data_[key].push_back(std::move(value));
    save();
  }

 private:
  void save() {
    if (path_.empty()) return;
    const std::string temporary = path_ + ".tmp";
    std::ofstream(temporary) << data_.dump() << "\n";
    std::rename(temporary.c_str(), path_.c_str());
  }
  std::string path_;
  Json data_;
};

std::string statsLine(const Json& scenario, int count, std::int64_t startedMs, const std::string& routeTag) {
  const std::int64_t now = nowMs();
  const std::int64_t rx = 1000 * count, tx = 400 * count;
  Json frame = {
      {"nativeTime", now},
      {"lastRx", {{routeTag, now}}},
      {"hourly", Json::array({{{"tag", ""}, {"hour", (now / 1000) / 3600 * 3600}, {"rx", rx}, {"tx", tx}}})},
      {"routeEvents", Json::array({{{"tag", routeTag}, {"phase", "tunnel_started"}, {"at", startedMs}, {"seq", 1}}})},
      {"loadEvents", Json::array()},
      {"sampledMs", now},
      {"history", Json::array({{{"atMs", now}, {"rxBytes", rx}, {"txBytes", tx}}})},
      {"epoch", "standin-" + std::to_string(::getpid())},
      {"routeRevision", "set-by-the-core"},
      {"rxBytes", rx},
      {"txBytes", tx},
      {"routes", Json::array({{{"tag", routeTag}, {"tech", "vless"}, {"rxBytes", rx}, {"txBytes", tx}}})},
  };
  if (scenario.value("oversizedStats", false) && count == 1) frame["padding"] = std::string(140000, 'p');
  if (scenario.value("invalidStats", false)) return "@kalo-stats {\"epoch\": broken\n";
  return "@kalo-stats " + frame.dump() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t startedMs = nowMs();
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigaction(SIGINT, &action, nullptr);

  std::string configText((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json config = Json::parse(configText, nullptr, false);
  Json scenario = Json::object();
  std::string routeTag = "standin";
  if (config.is_object() && config.contains("outbounds") && config["outbounds"].is_array()) {
    for (const Json& outbound : config["outbounds"]) {
      if (!outbound.is_object()) continue;
      if (outbound.value("tag", "") == "standin-scenario") {
        scenario = outbound.value("settings", Json::object()).value("standin", Json::object());
      } else if (routeTag == "standin" && outbound.contains("tag") && outbound["tag"].is_string()) {
        routeTag = outbound["tag"];
      }
    }
  }

  Json env = Json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  char cwd[4096] = {};
  Record record(scenario.value("recordFile", std::string()),
                {{"argv", std::vector<std::string>(argv, argv + argc)},
                 {"environment", env},
                 {"workingDirectory", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                 {"configuration", configText},
                 {"pid", ::getpid()},
                 {"processGroup", ::getpgrp()},
                 {"startedMs", startedMs},
                 {"signals", Json::array()}});

  Adapter adapter(scenario.value("adapterFile", std::string()));
  const bool neverReady = scenario.value("neverReady", false);
  const std::int64_t readyAt = startedMs + scenario.value("readyAfterMs", 0);
  const std::int64_t flapMs = scenario.value("flapMs", 0);
  const std::int64_t exitAt = scenario.contains("exitAfterMs") ? startedMs + scenario["exitAfterMs"].get<int>() : -1;
  const std::int64_t statsEvery = scenario.value("statsIntervalMs", 1000);
  Json lines = scenario.value("lines", Json::array());
  std::vector<bool> printed(lines.size(), false);

  bool adapterUp = false;
  std::int64_t nextFlap = -1, nextStats = -1;
  int statsCount = 0, seenInterrupts = 0;
  while (true) {
    const std::int64_t now = nowMs();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (printed[i] || now < startedMs + lines[i].value("afterMs", 0)) continue;
      printed[i] = true;
      std::FILE* stream = lines[i].value("stream", "stdout") == "stderr" ? stderr : stdout;
      std::fprintf(stream, "%s\n", lines[i].value("text", "").c_str());
      std::fflush(stream);
    }
    if (!neverReady && !adapterUp && nextFlap < 0 && now >= readyAt) {
      if (!adapter.up()) return 1;  // as a core that cannot make its adapter
      adapterUp = true;
      record.set("adapterUpMs", nowMs());
      nextStats = now;
      if (flapMs > 0) nextFlap = now + flapMs;
    }
    if (nextFlap >= 0 && now >= nextFlap) {
      if (adapterUp) {
        adapter.down();
      } else {
        adapter.up();
      }
      adapterUp = !adapterUp;
      nextFlap = now + flapMs;
    }
    if (statsEvery > 0 && nextStats >= 0 && now >= nextStats) {
      std::string line = statsLine(scenario, ++statsCount, startedMs, routeTag);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      nextStats = now + statsEvery;
    }
    if (exitAt >= 0 && now >= exitAt) return scenario.value("exitCode", 0);
    if (interrupts.load() > seenInterrupts) {
      seenInterrupts = interrupts.load();
      record.append("signals", "SIGINT");
      if (!scenario.value("ignoreSigint", false)) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
