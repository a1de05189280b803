// standin-core: test equipment that stands in for the proxy core. It reads
// its configuration from standard input like the real core, brings up the
// TUN adapter named by the configuration's TUN inbound (for real, or as a
// marker file), prints statistics lines, and ends on SIGINT. Its environment is fixed by the engine, so a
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
//   routes          further route rows: [{"tag","tech","rxPerLine","txPerLine"}],
//                   each line's counts being its number times these
//   rxPerLine, txPerLine  the same growth for its own route tag (1000, 400)
//   routeEvents     [{"tag","phase","afterMs"}]: each reported from afterMs
//                   after the start on, at that time, seq counting from 1
//                   (default: one "tunnel_started" on its route tag at 0)
//   lastRx          {tag: msAgo}: the tags' last receive times, this long
//                   before each line (default: its route tag, 0 ms ago)
//   hourly          [{"tag","hourOffset","rxPerLine","txPerLine"}]: rows of
//                   the hour this many hours from the current one (default:
//                   one untagged row of the current hour with the totals)
//   loadEvents      [{…}]: the load events of every line, as written, "at"
//                   being the line's time unless given (default: one "kept"
//                   event on its route tag without network context)
//   recordFile      write argv, environment, working folder, configuration,
//                   process id, blocked and ignored signals at the start,
//                   start and adapter-up times and the signals received to
//                   this file as JSON
// A value of the wrong type counts as absent. The core runs as root, so the
// two file paths must lie under /tmp/ and hold no ".." step; any other path
// ends the core with an error line before it touches anything.
//
// Tunnel role: with exactly the arguments "run", "-c", "stdin:" it stands in
// for the app's fallback tunnel core. It reads its configuration from
// standard input to its end and takes its script from the environment,
// which the app passes on:
//   KALO_STANDIN_TUNNEL_RECORD           write {"argv", "configuration", "pid"}
//                                        as JSON to this file (under /tmp/,
//                                        no ".." step, as above)
//   KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS  listen on 127.0.0.1 on the "port" of
//                                        every inbound this long after the
//                                        start (0); "never" for never
//   KALO_STANDIN_TUNNEL_EXIT_AFTER_MS    exit with code 0 this long after the
//                                        start
//   KALO_STANDIN_TUNNEL_OUTPUT_BYTES     before it listens, write this many
//                                        bytes to standard output and as many
//                                        to standard error (0)
// Accepted connections are closed at once. Otherwise it runs until killed.
//
// Probe role: with exactly the one argument "kalo-brio-probe" it stands in
// for the core's route probe. It reads one request line from standard input
// ({"profile", "tags", "adapter", "vpnActive"}), then the input to its end,
// and answers from the scenario's "probe" object, found in the request's
// profile as above (settings.standin.probe of the outbound tagged
// "standin-scenario"):
//   rows         the value printed as JSON on standard output, a list or any
//                other value (default: a passed row for each requested tag)
//   exitCode     exit with this code once it has answered (0)
//   delayMs      wait this long after the end of input before answering (0)
//   invalidUtf8  add a text holding a byte that is not UTF-8 to the list
//   padBytes     print this many spaces before the answer (0)
//   stderrBytes  write this many bytes to standard error first (0)
//   holdMs       stay this long after answering before exiting (0)
// Its environment names the record:
//   KALO_STANDIN_PROBE_RECORD  write {"argv", "line" (with its line feed),
//                              "pid"} as JSON to this file once the line is
//                              read, and "rest" (what came after the line)
//                              once the input ended
//                              (under /tmp/, no ".." step, as above)
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

std::atomic<int> interrupts{0};

void onInterrupt(int) { interrupts.fetch_add(1); }

// Scenario values; a missing or wrongly typed one reads as `fallback`.
std::int64_t number(const Json& object, const char* key, std::int64_t fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}
bool flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}
std::string text(const Json& object, const char* key, std::string fallback = "") {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A path the scenario may name for the core to write: under /tmp/, no "..".
bool allowedPath(const std::string& path) {
  if (path.rfind("/tmp/", 0) != 0) return false;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0) return false;
    at = end + 1;
  }
  return true;
}

// What the TUN inbound asks for: the adapter's name and its IPv4 and IPv6
// gateway addresses with their prefix lengths.
struct AdapterSettings {
  std::string name = "kalozuna0";
  std::string v4 = "10.67.0.1";
  int v4Prefix = 30;
  std::string v6 = "fd60:4:6b61::1";
  int v6Prefix = 126;
};

AdapterSettings adapterSettings(const Json& config) {
  AdapterSettings out;
  if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array()) return out;
  for (const Json& inbound : config["inbounds"]) {
    if (!inbound.is_object() || text(inbound, "protocol") != "tun" || !inbound.contains("settings")) continue;
    const Json& settings = inbound["settings"];
    if (!settings.is_object()) continue;
    out.name = text(settings, "name", out.name);
    if (settings.contains("gateway") && settings["gateway"].is_array()) {
      for (const Json& gateway : settings["gateway"]) {
        if (!gateway.is_string()) continue;
        const std::string cidr = gateway.get<std::string>();
        const std::size_t slash = cidr.find('/');
        if (slash == std::string::npos) continue;
        const std::string address = cidr.substr(0, slash);
        const int prefix = std::atoi(cidr.c_str() + slash + 1);
        if (address.find(':') == std::string::npos) {
          out.v4 = address;
          out.v4Prefix = prefix;
        } else {
          out.v6 = address;
          out.v6Prefix = prefix;
        }
      }
    }
  }
  return out;
}

// One line of /proc/self/status, such as "SigBlk", as its hex value.
std::string statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::size_t at = line.find_first_not_of(" \t", name.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "";
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The identity of this run in its statistics: its start, process id and a
// random part, so that no two runs share one (the process id alone repeats,
// as each run gets a new PID namespace of its own).
std::string runEpoch(std::int64_t startedMs) {
  std::random_device random;
  char part[9];
  std::snprintf(part, sizeof part, "%08x", random());
  return "standin-" + std::to_string(startedMs) + "-" + std::to_string(::getpid()) + "-" + part;
}

// The TUN adapter with its two addresses, or a marker file in its place.
class Adapter {
 public:
  Adapter(AdapterSettings settings, std::string markerFile)
      : settings_(std::move(settings)), marker_(std::move(markerFile)) {}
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
    std::strncpy(ifr.ifr_name, settings_.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(tun_, TUNSETIFF, &ifr) != 0) return fail("create tun device");

    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto* address = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    address->sin_family = AF_INET;
    bool ok = ::inet_pton(AF_INET, settings_.v4.c_str(), &address->sin_addr) == 1 && settings_.v4Prefix > 0 &&
              settings_.v4Prefix <= 32;
    ok = ok && ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
    address->sin_addr.s_addr = htonl(~std::uint32_t{0} << (32 - settings_.v4Prefix));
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
      v6.prefixLength = static_cast<std::uint32_t>(settings_.v6Prefix);
      if (::inet_pton(AF_INET6, settings_.v6.c_str(), &v6.address) == 1) ::ioctl(s6, SIOCSIFADDR, &v6);
    }
    if (s6 >= 0) ::close(s6);
    return true;
  }

  bool setFlags(bool up) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, settings_.name.c_str(), IFNAMSIZ - 1);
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

  AdapterSettings settings_;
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

// The core's statistics so far: its last 61 samples, oldest first.
Json history = Json::array();

std::string statsLine(const Json& scenario, int count, std::int64_t startedMs, const std::string& routeTag,
                      const std::string& epoch) {
  const std::int64_t now = nowMs();
  std::int64_t rx = number(scenario, "rxPerLine", 1000) * count, tx = number(scenario, "txPerLine", 400) * count;
  Json routes = Json::array({{{"tag", routeTag}, {"tech", "vless"}, {"rxBytes", rx}, {"txBytes", tx}}});
  if (scenario.contains("routes") && scenario["routes"].is_array()) {
    for (const Json& extra : scenario["routes"]) {
      if (!extra.is_object()) continue;
      const std::int64_t routeRx = number(extra, "rxPerLine", 0) * count;
      const std::int64_t routeTx = number(extra, "txPerLine", 0) * count;
      routes.push_back({{"tag", text(extra, "tag")},
                        {"tech", text(extra, "tech", "vless")},
                        {"rxBytes", routeRx},
                        {"txBytes", routeTx}});
      rx += routeRx;
      tx += routeTx;
    }
  }
  history.push_back({{"atMs", now}, {"rxBytes", rx}, {"txBytes", tx}});
  if (history.size() > 61) history.erase(history.begin());
  const std::int64_t hour = (now / 1000) / 3600 * 3600;
  Json events = Json::array({{{"tag", routeTag}, {"phase", "tunnel_started"}, {"at", startedMs}, {"seq", 1}}});
  if (scenario.contains("routeEvents") && scenario["routeEvents"].is_array()) {
    events = Json::array();
    std::int64_t seq = 0;
    for (const Json& event : scenario["routeEvents"]) {
      if (!event.is_object()) continue;
      ++seq;
      const std::int64_t at = startedMs + number(event, "afterMs", 0);
      if (at > now) continue;
      events.push_back({{"tag", text(event, "tag")}, {"phase", text(event, "phase")}, {"at", at}, {"seq", seq}});
    }
  }
  Json lastRx = {{routeTag, now}};
  if (scenario.contains("lastRx") && scenario["lastRx"].is_object()) {
    lastRx = Json::object();
    for (const auto& [tag, ago] : scenario["lastRx"].items()) {
      if (ago.is_number_integer()) lastRx[tag] = now - ago.get<std::int64_t>();
    }
  }
  Json hourly = Json::array({{{"tag", ""}, {"hour", hour}, {"rx", rx}, {"tx", tx}}});
  if (scenario.contains("hourly") && scenario["hourly"].is_array()) {
    hourly = Json::array();
    for (const Json& row : scenario["hourly"]) {
      if (!row.is_object()) continue;
      hourly.push_back({{"tag", text(row, "tag")},
                        {"hour", hour + 3600 * number(row, "hourOffset", 0)},
                        {"rx", number(row, "rxPerLine", 0) * count},
                        {"tx", number(row, "txPerLine", 0) * count}});
    }
  }
  // The scenario's load events as written, each dated now unless it says
  // when; else one kept event on the first route.
  Json loadEvents = Json::array({{{"id", "3f2b8c1e-7d4a-4e6b-9c2d-1a5e8f7b6c4d"},
                                  {"at", now},
                                  {"route", routeTag},
                                  {"tech", "vless"},
                                  {"passive_bps", 2000000},
                                  {"confirmed_before_bps", 1500000},
                                  {"outcome", "kept"},
                                  {"direction", "down"},
                                  {"network", "ethernet"},
                                  {"networkContext", ""}}});
  if (scenario.contains("loadEvents") && scenario["loadEvents"].is_array()) {
    loadEvents = Json::array();
    for (const Json& event : scenario["loadEvents"]) {
      if (!event.is_object()) continue;
      Json written = event;
      if (!written.contains("at")) written["at"] = now;
      loadEvents.push_back(std::move(written));
    }
  }
  Json frame = {
      {"nativeTime", now},
      {"lastRx", lastRx},
      {"hourly", hourly},
      {"routeEvents", events},
      {"loadEvents", loadEvents},
      {"sampledMs", now},
      {"history", history},
      {"epoch", epoch},
      {"routeRevision", "set-by-the-core"},
      {"rxBytes", rx},
      {"txBytes", tx},
      {"routes", routes},
  };
  if (flag(scenario, "oversizedStats") && count == 1) frame["padding"] = std::string(140000, 'p');
  if (flag(scenario, "invalidStats")) return "@kalo-stats {\"epoch\": broken\n";
  return "@kalo-stats " + frame.dump() + "\n";
}

// A number of milliseconds (or bytes) from the environment; `never` for
// "never", `fallback` when unset or not a number.
std::int64_t scriptValue(const char* name, std::int64_t fallback, std::int64_t never = -1) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return fallback;
  if (std::strcmp(value, "never") == 0) return never;
  char* end = nullptr;
  const long long number = std::strtoll(value, &end, 10);
  return *end == '\0' && number >= 0 ? number : fallback;
}

bool isTunnelRole(int argc, char** argv) {
  return argc == 4 && std::strcmp(argv[1], "run") == 0 && std::strcmp(argv[2], "-c") == 0 &&
         std::strcmp(argv[3], "stdin:") == 0;
}

void writeFully(int fd, std::int64_t count) {
  const std::string chunk(4096, 'x');
  while (count > 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(count, 4096));
    const ssize_t sent = ::write(fd, chunk.data(), size);
    if (sent <= 0) return;
    count -= sent;
  }
}

int runTunnel(int argc, char** argv) {
  const std::int64_t startedMs = nowMs();
  std::string configText((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const char* recordEnv = std::getenv("KALO_STANDIN_TUNNEL_RECORD");
  const std::string recordFile = recordEnv != nullptr ? recordEnv : "";
  if (!recordFile.empty() && !allowedPath(recordFile)) {
    std::cerr << "standin-core: failed to start: refusing the path " << recordFile << std::endl;
    return 1;
  }
  Record record(
      recordFile,
      {{"argv", std::vector<std::string>(argv, argv + argc)}, {"configuration", configText}, {"pid", ::getpid()}});

  const std::int64_t listenAfter = scriptValue("KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS", 0);
  const std::int64_t exitAfter = scriptValue("KALO_STANDIN_TUNNEL_EXIT_AFTER_MS", -1);
  const std::int64_t outputBytes = scriptValue("KALO_STANDIN_TUNNEL_OUTPUT_BYTES", 0, 0);
  writeFully(STDOUT_FILENO, outputBytes);
  writeFully(STDERR_FILENO, outputBytes);

  std::vector<int> ports;
  const Json config = Json::parse(configText, nullptr, false);
  if (config.is_object() && config.contains("inbounds") && config["inbounds"].is_array()) {
    for (const Json& inbound : config["inbounds"]) {
      if (inbound.is_object()) ports.push_back(static_cast<int>(number(inbound, "port", 0)));
    }
  }

  std::vector<int> listeners;
  bool listening = false;
  while (true) {
    const std::int64_t now = nowMs();
    if (!listening && listenAfter >= 0 && now >= startedMs + listenAfter) {
      listening = true;
      for (int port : ports) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 16) != 0) {
          std::cerr << "standin-core: failed to listen on port " << port << ": " << std::strerror(errno) << std::endl;
          ::close(s);
          continue;
        }
        listeners.push_back(s);
      }
    }
    for (int s : listeners) {
      int accepted;
      while ((accepted = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) ::close(accepted);
    }
    if (exitAfter >= 0 && now >= startedMs + exitAfter) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool isProbeRole(int argc, char** argv) { return argc == 2 && std::strcmp(argv[1], "kalo-brio-probe") == 0; }

// The scenario's "probe" object in the profile of a request line.
Json probeScenario(const Json& request) {
  if (!request.is_object()) return Json::object();
  const Json profile = Json::parse(text(request, "profile"), nullptr, false);
  if (!profile.is_object() || !profile.contains("outbounds") || !profile["outbounds"].is_array()) {
    return Json::object();
  }
  for (const Json& outbound : profile["outbounds"]) {
    if (!outbound.is_object() || text(outbound, "tag") != "standin-scenario") continue;
    const Json settings = outbound.value("settings", Json::object());
    if (!settings.is_object()) continue;
    const Json standin = settings.value("standin", Json::object());
    if (standin.is_object() && standin.contains("probe") && standin["probe"].is_object()) return standin["probe"];
  }
  return Json::object();
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

int runProbe(int argc, char** argv) {
  const char* recordEnv = std::getenv("KALO_STANDIN_PROBE_RECORD");
  const std::string recordFile = recordEnv != nullptr ? recordEnv : "";
  if (!recordFile.empty() && !allowedPath(recordFile)) {
    std::cerr << "standin-core: failed to start: refusing the path " << recordFile << std::endl;
    return 1;
  }
  // The line with its line feed, when one ends it.
  std::string line;
  for (char c; std::cin.get(c);) {
    line += c;
    if (c == '\n') break;
  }
  Record record(recordFile,
                {{"argv", std::vector<std::string>(argv, argv + argc)}, {"line", line}, {"pid", ::getpid()}});
  std::string rest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  record.set("rest", rest);

  const Json request = Json::parse(line, nullptr, false);
  const Json scenario = probeScenario(request);
  writeFully(STDERR_FILENO, number(scenario, "stderrBytes", 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(number(scenario, "delayMs", 0)));

  Json rows = Json::array();
  if (scenario.contains("rows")) {
    rows = scenario["rows"];
  } else if (request.is_object() && request.contains("tags") && request["tags"].is_array()) {
    for (const Json& tag : request["tags"]) {
      rows.push_back({{"tag", tag},
                      {"ok", true},
                      {"ms", 120},
                      {"bytes", 32768},
                      {"transferMs", 80},
                      {"sampledAt", nowMs()},
                      {"country", "DE"}});
    }
  }
  // The bad byte sits in a text of its own after the rows: a reader that
  // decoded loosely would still find the rows.
  const std::string marker = "standin-not-utf8";
  const bool invalid = flag(scenario, "invalidUtf8");
  if (invalid) {
    if (!rows.is_array()) rows = Json::array({rows});
    rows.push_back(marker);
  }
  std::string answer(static_cast<std::size_t>(std::max<std::int64_t>(number(scenario, "padBytes", 0), 0)), ' ');
  answer += rows.dump();
  if (invalid) answer.replace(answer.rfind(marker), marker.size(), "\xff");
  writeAll(STDOUT_FILENO, answer + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(number(scenario, "holdMs", 0)));
  return static_cast<int>(number(scenario, "exitCode", 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (isTunnelRole(argc, argv)) return runTunnel(argc, argv);
  if (isProbeRole(argc, argv)) return runProbe(argc, argv);
  const std::int64_t startedMs = nowMs();
  const std::string epoch = runEpoch(startedMs);
  // Read before this program changes anything: what the engine handed over.
  const std::string blockedAtStart = statusField("SigBlk");
  const std::string ignoredAtStart = statusField("SigIgn");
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
      if (text(outbound, "tag") == "standin-scenario") {
        auto settings = outbound.find("settings");
        if (settings != outbound.end() && settings->is_object() && settings->contains("standin") &&
            (*settings)["standin"].is_object()) {
          scenario = (*settings)["standin"];
        }
      } else if (routeTag == "standin" && !text(outbound, "tag").empty()) {
        routeTag = text(outbound, "tag");
      }
    }
  }

  const std::string recordFile = text(scenario, "recordFile");
  const std::string adapterFile = text(scenario, "adapterFile");
  for (const std::string& path : {recordFile, adapterFile}) {
    if (!path.empty() && !allowedPath(path)) {
      std::cerr << "standin-core: failed to start: refusing the path " << path << std::endl;
      return 1;
    }
  }

  Json env = Json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  char cwd[4096] = {};
  Record record(recordFile, {{"argv", std::vector<std::string>(argv, argv + argc)},
                             {"environment", env},
                             {"workingDirectory", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                             {"configuration", configText},
                             {"pid", ::getpid()},
                             {"processGroup", ::getpgrp()},
                             {"blockedSignals", blockedAtStart},
                             {"ignoredSignals", ignoredAtStart},
                             {"startedMs", startedMs},
                             {"signals", Json::array()}});

  Adapter adapter(adapterSettings(config), adapterFile);
  const bool neverReady = flag(scenario, "neverReady");
  const std::int64_t readyAt = startedMs + number(scenario, "readyAfterMs", 0);
  const std::int64_t flapMs = number(scenario, "flapMs", 0);
  const std::int64_t exitAfter = number(scenario, "exitAfterMs", -1);
  const std::int64_t exitAt = exitAfter >= 0 ? startedMs + exitAfter : -1;
  const int exitCode = static_cast<int>(number(scenario, "exitCode", 0));
  const std::int64_t statsEvery = number(scenario, "statsIntervalMs", 1000);
  struct Line {
    bool toStderr;
    std::string text;
    std::int64_t at;
    bool printed = false;
  };
  std::vector<Line> lines;
  if (scenario.contains("lines") && scenario["lines"].is_array()) {
    for (const Json& line : scenario["lines"]) {
      if (!line.is_object()) continue;
      lines.push_back(
          {text(line, "stream", "stdout") == "stderr", text(line, "text"), startedMs + number(line, "afterMs", 0)});
    }
  }

  bool adapterUp = false;
  std::int64_t nextFlap = -1, nextStats = -1;
  int statsCount = 0, seenInterrupts = 0;
  while (true) {
    const std::int64_t now = nowMs();
    for (Line& line : lines) {
      if (line.printed || now < line.at) continue;
      line.printed = true;
      std::FILE* stream = line.toStderr ? stderr : stdout;
      std::fprintf(stream, "%s\n", line.text.c_str());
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
      std::string line = statsLine(scenario, ++statsCount, startedMs, routeTag, epoch);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      nextStats = now + statsEvery;
    }
    if (exitAt >= 0 && now >= exitAt) return exitCode;
    if (interrupts.load() > seenInterrupts) {
      seenInterrupts = interrupts.load();
      record.append("signals", "SIGINT");
      if (!flag(scenario, "ignoreSigint")) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
