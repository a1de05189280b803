// The fallback service tunnel end to end: the system's v2ray, installed as
// the app's core beside the executable, runs the tunnel's configuration;
// two VLESS servers (the same program, run as servers) carry its
// connections to the stand-in service. All of it inside a private network
// and mount namespace, where the API host resolves to an address on which
// nothing listens, so a direct connection is refused and only the tunnel
// reaches the service. The test program copies itself into a private /opt
// and runs from there, so the engine finds "runtime/xray" beside it.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/desktop_tunnel_engine.h"
#include "app/core/api/local_port.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_session.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "common/service_hosts.h"
#include "platform/output_stream.h"
#include "platform/process.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/e2e/namespace_setup.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing::runUntil;
namespace fs = std::filesystem;

constexpr char kInstalledMark[] = "KALO_SERVICE_TUNNEL_E2E_INSTALLED";
constexpr char kSkipReason[] = "KALO_SERVICE_TUNNEL_E2E_SKIP";
constexpr char kSystemCore[] = "/usr/bin/v2ray";
constexpr char kInstallFolder[] = "/opt/KaloZuna";
constexpr char kRuntimeFolder[] = "/opt/KaloZuna/runtime";
constexpr char kProbePath[] = "/v1/e2e/probe";
// The tunnel servers, on addresses of their own on loopback.
const std::vector<std::pair<std::string, std::string>> kServers{{"e2e1", "192.0.2.10"}, {"e2e2", "192.0.2.11"}};
constexpr int kServerPort = 2053;
// The API host resolves here: nothing listens on it.
constexpr char kRefusingAddress[] = "127.0.0.9";

// Signed in as nobody: the client repairs no 401.
class NoSession final : public AuthSession {
 public:
  NoSession() : AuthSession(AuthUnauthenticated{}) {}
  QCoro::Task<bool> refreshAccess() override { co_return false; }
};

// Whether `address`:`port` accepts a TCP connection now (local addresses
// answer at once).
bool accepts(const std::string& address, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(s);
  return connected;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an unknown exception";
}

// A VLESS server of the tunnel (the system's v2ray with a configuration
// file) whose connections all go to the stand-in's API listener.
class VlessServer {
 public:
  VlessServer(const std::string& address, const std::string& folder) : address_(address) {
    const std::string config = folder + "/server-" + address + ".json";
    const nlohmann::json settings{
        {"log", {{"loglevel", "none"}}},
        {"inbounds",
         {{{"listen", address},
           {"port", kServerPort},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", std::string(hosts::kTunnelUserId)}}}}, {"decryption", "none"}}}}}},
        {"outbounds",
         {{{"protocol", "freedom"}, {"settings", {{"redirect", e2e::ServiceInNamespace::apiListener() + ":443"}}}}}}};
    std::ofstream(config) << settings.dump();
    platform::ChildSpec launch;
    launch.program = kSystemCore;
    // "-config FILE": with "run" first this version ignores further flags.
    launch.arguments = {"-config", config};
    launch.environment = platform::fixedChildEnvironment();
    launch.input = platform::ChildStream::Discard;
    launch.output = platform::ChildStream::Discard;
    launch.errors = platform::ChildStream::Discard;
    auto started = platform::startChild(launch);
    if (!std::holds_alternative<platform::Child>(started)) throw std::runtime_error("cannot start a VLESS server");
    process_ = std::move(std::get<platform::Child>(started).process);
  }
  ~VlessServer() { kill(); }
  VlessServer(const VlessServer&) = delete;
  VlessServer& operator=(const VlessServer&) = delete;

  int pid() const { return process_.id(); }
  bool listening() const { return accepts(address_, kServerPort); }
  void kill() {
    if (!process_.valid()) return;
    platform::killChild(process_);
    platform::waitForChild(process_);
    process_ = platform::Process();
  }

 private:
  std::string address_;
  platform::Process process_;
};

// A v2ray process that is not the app's core: `program` with `arguments`
// and a configuration on its input of one local HTTP proxy on `port`.
class LookalikeCore {
 public:
  LookalikeCore(const std::string& program, std::vector<std::string> arguments, int port) : port_(port) {
    platform::ChildSpec launch;
    launch.program = program;
    launch.arguments = std::move(arguments);
    launch.environment = platform::fixedChildEnvironment();
    launch.output = platform::ChildStream::Discard;
    launch.errors = platform::ChildStream::Discard;
    auto started = platform::startChild(launch);
    if (!std::holds_alternative<platform::Child>(started)) throw std::runtime_error("cannot start the lookalike");
    platform::Child child = std::move(std::get<platform::Child>(started));
    const nlohmann::json settings{
        {"log", {{"loglevel", "none"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "http"}, {"settings", nlohmann::json::object()}}}},
        {"outbounds", {{{"protocol", "blackhole"}}}}};
    platform::writeAll(child.input, settings.dump());
    child.closeInput();
    process_ = std::move(child.process);
  }
  ~LookalikeCore() {
    platform::killChild(process_);
    platform::waitForChild(process_);
  }
  LookalikeCore(const LookalikeCore&) = delete;
  LookalikeCore& operator=(const LookalikeCore&) = delete;

  int pid() const { return process_.id(); }
  bool listening() const { return accepts("127.0.0.1", port_); }

 private:
  int port_;
  platform::Process process_;
};

nlohmann::json entry(const std::string& name, const std::string& host) {
  return {{"name", name},
          {"host", host},
          {"port", kServerPort},
          {"sni", name + ".example.org"},
          {"pbk", std::string(43, 'k')},
          {"sid", ""},
          {"uuid", std::string(hosts::kTunnelUserId)}};
}

nlohmann::json serversDocument() {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [name, host] : kServers) entries.push_back(entry(name, host));
  return {{"v", 1}, {"entries", entries}};
}

class ServiceTunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* reason = std::getenv(kSkipReason)) GTEST_SKIP() << reason;
    // The engine starts the core in the app's working folder, and this core
    // takes a config.json found there over the configuration on its input:
    // the tests run from a fresh empty folder, whatever folder they were
    // started in.
    ASSERT_TRUE(workFolder_.isValid());
    startFolder_ = fs::current_path();
    fs::current_path(workFolder_.path().toStdString());
    service_ = std::make_unique<e2e::ServiceInNamespace>();
    service_->resolve(apiHost().toStdString(), kRefusingAddress);
    service().rule({{"path", "/v1/health"}, {"body", "{}"}});
    service().rule({{"path", kProbePath}, {"body", "probe"}});
    for (const auto& server : kServers) {
      servers_.emplace(server.first, std::make_unique<VlessServer>(server.second, folder_.path().toStdString()));
    }
    ASSERT_TRUE(runUntil([&] { return serversListening(); }, 10'000)) << "the VLESS servers do not listen";
    store_ = Preferences::open(folder_.path());
    ASSERT_TRUE(store_);
    storeDocument(serversDocument(), AppClock::instance().nowMs());
    const std::optional<std::string> core = DesktopTunnelEngine::installed();
    ASSERT_TRUE(core);
    ASSERT_EQ(*core, std::string(kRuntimeFolder) + "/xray");
    tunnel_ = makeTunnel();
  }
  void TearDown() override {
    client_.reset();
    if (tunnel_) (void)runToEnd(tunnel_->stop());
    tunnel_.reset();
    servers_.clear();
    service_.reset();
    e2e::endLeftoverProcesses();
    if (const std::optional<std::string> file = DesktopTunnelEngine::pidFile()) {
      std::error_code ignored;
      fs::remove(*file, ignored);
    }
    if (!startFolder_.empty()) fs::current_path(startFolder_);
  }

  testing_support::StandinService& service() { return service_->service(); }

  // A tunnel with the installed core, the real health check, no test
  // routing and the fixture's store.
  std::unique_ptr<ServiceTunnel> makeTunnel() {
    ServiceTunnel::Options options;
    options.engine = std::make_unique<DesktopTunnelEngine>(*DesktopTunnelEngine::installed());
    options.preferences = [store = store_] { return store; };
    return std::make_unique<ServiceTunnel>(std::move(options));
  }
  ApiClient& client() {
    // One host only: no origin race.
    if (!client_)
      client_ = makeAppApiClient(*tunnel_, AppClock::instance(), [this]() -> AuthSession& { return session_; }, nullptr,
                                 {apiHost()});
    return *client_;
  }
  static bool start(ServiceTunnel& tunnel) {
    (void)runToEnd(tunnel.ensureStarted());
    return tunnel.activeName().has_value();
  }

  void storeDocument(const nlohmann::json& document, std::int64_t fetched) {
    const nlohmann::json stored{{"fetched", fetched}, {"doc", document}};
    ASSERT_TRUE(store_->set(kServiceTunnelPreference, Preferences::Value(stored.dump())));
  }
  nlohmann::json storedPreference() const {
    const std::optional<std::string> text = store_->getString(kServiceTunnelPreference);
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

  bool serversListening() const {
    return std::all_of(servers_.begin(), servers_.end(), [](const auto& server) { return server.second->listening(); });
  }
  // The cores run from the private runtime folder, lookalikes aside.
  std::vector<int> cores() const {
    std::vector<int> found = e2e::processesFrom(kRuntimeFolder);
    std::erase_if(found, [&](int pid) { return std::find(foreign_.begin(), foreign_.end(), pid) != foreign_.end(); });
    return found;
  }
  std::size_t requestsFor(const std::string& path) {
    std::size_t count = 0;
    for (const auto& record : service().requests()) count += record["path"] == path ? 1 : 0;
    return count;
  }
  static std::optional<int> pidInFile() {
    const std::optional<std::string> file = DesktopTunnelEngine::pidFile();
    if (!file || !fs::exists(*file)) return std::nullopt;
    return std::stoi(fileBytes(*file));
  }

  QTemporaryDir folder_;
  QTemporaryDir workFolder_;  // the working folder of the test, and so of the cores
  fs::path startFolder_;
  std::unique_ptr<e2e::ServiceInNamespace> service_;
  std::map<std::string, std::unique_ptr<VlessServer>> servers_;
  std::shared_ptr<Preferences> store_;
  NoSession session_;
  std::unique_ptr<ServiceTunnel> tunnel_;
  std::unique_ptr<ApiClient> client_;
  std::vector<int> foreign_;  // lookalikes run from the runtime folder: no cores
};

TEST_F(ServiceTunnelEndToEnd, ARequestRefusedDirectWaitsForTheTunnelAndGoesThroughItOnce) {
  EXPECT_EQ(fileBytes(std::string(kRuntimeFolder) + "/xray"), fileBytes(kSystemCore)) << "the installed core";

  // Without a tunnel the API host refuses the connection.
  ServiceTunnel inert;
  const std::unique_ptr<ApiClient> direct = makeAppApiClient(
      inert, AppClock::instance(), [this]() -> AuthSession& { return session_; }, nullptr, {apiHost()});
  const auto refused = runToEnd(direct->get(QStringLiteral("/e2e/probe")));
  ASSERT_TRUE(refused.error) << "the direct connection was not refused";
  EXPECT_EQ(requestsFor(kProbePath), 0u);

  // The tunnel is stopped when the request goes: it fails direct, the
  // interceptor starts the tunnel and repeats it through the active entry.
  ASSERT_FALSE(tunnel_->activeName());
  const auto answer = runToEnd(client().get(QStringLiteral("/e2e/probe")));
  ASSERT_TRUE(answer.value) << describe(answer.error);
  EXPECT_EQ(answer.value->status, 200);
  EXPECT_EQ(answer.value->body, "probe");
  ASSERT_TRUE(tunnel_->activeName());
  EXPECT_TRUE(answer.value->request.extras.kaloTunnelRepeated);
  EXPECT_EQ(answer.value->request.extras.kaloTunnel, tunnel_->activeName());
  EXPECT_EQ(requestsFor(kProbePath), 1u) << service().requests().dump();
  EXPECT_EQ(cores().size(), 1u);
  EXPECT_EQ(tunnel_->entries().size(), kServers.size()) << "the stored entries";

  // Active now: the next request goes through the tunnel at once.
  const auto again = runToEnd(client().get(QStringLiteral("/e2e/probe")));
  ASSERT_TRUE(again.value) << describe(again.error);
  EXPECT_FALSE(again.value->request.extras.kaloTunnelRepeated);
  EXPECT_EQ(again.value->request.extras.kaloTunnel, tunnel_->activeName());
  EXPECT_EQ(requestsFor(kProbePath), 2u);
}

TEST_F(ServiceTunnelEndToEnd, AStaleEntryListIsFetchedThroughTheActiveEntryAndStored) {
  const std::int64_t twoDays = 2LL * 86'400'000;
  storeDocument(serversDocument(), AppClock::instance().nowMs() - twoDays);
  nlohmann::json served = serversDocument();
  served["entries"].push_back(entry("e2e3", "192.0.2.12"));
  served["ttl"] = 7200;
  service().rule({{"path", "/v1/app/tunnel"}, {"method", "GET"}, {"body", served.dump()}});
  const std::int64_t before = AppClock::instance().nowMs();

  ASSERT_TRUE(start(*tunnel_));
  ASSERT_TRUE(runUntil([&] { return storedPreference()["doc"] == served; }, 20'000))
      << "stored: " << storedPreference().dump() << "\nrequests: " << service().requests().dump();
  const nlohmann::json stored = storedPreference();
  EXPECT_GE(stored["fetched"].get<std::int64_t>(), before);
  EXPECT_LE(stored["fetched"].get<std::int64_t>(), AppClock::instance().nowMs());
  // Direct is refused, so the one fetch the service saw came through the tunnel.
  EXPECT_EQ(requestsFor("/v1/app/tunnel"), 1u);
  // The running core keeps its entries until its next start.
  EXPECT_EQ(tunnel_->entries().size(), kServers.size());

  // A stored document that is fresh is not fetched again.
  (void)runToEnd(tunnel_->refreshEntries());
  EXPECT_EQ(requestsFor("/v1/app/tunnel"), 1u);
}

TEST_F(ServiceTunnelEndToEnd, AKilledServerCoolsItsEntryAndTheOtherTakesOver) {
  ASSERT_TRUE(start(*tunnel_));
  const QString first = *tunnel_->activeName();
  ASSERT_TRUE(servers_.count(first.toStdString()));
  servers_.at(first.toStdString())->kill();

  // The request goes through the dead entry and fails; the interceptor
  // reports the entry, and its repeat goes direct (nothing is active yet)
  // and is refused.
  const auto failed = runToEnd(client().get(QStringLiteral("/e2e/probe")));
  EXPECT_TRUE(failed.error) << "answered with " << (failed.value ? failed.value->status : 0);
  EXPECT_EQ(requestsFor(kProbePath), 0u);
  ASSERT_TRUE(runUntil(
      [&] {
        const std::optional<QString> now = tunnel_->activeName();
        return now && *now != first;
      },
      20'000))
      << "still " << tunnel_->activeName().value_or(QStringLiteral("none")).toStdString();

  const auto answer = runToEnd(client().get(QStringLiteral("/e2e/probe")));
  ASSERT_TRUE(answer.value) << describe(answer.error);
  EXPECT_EQ(answer.value->body, "probe");
  EXPECT_EQ(answer.value->request.extras.kaloTunnel, tunnel_->activeName());
  EXPECT_FALSE(answer.value->request.extras.kaloTunnelRepeated);

  // Its server back, the cooled entry still stays out of a new selection,
  // even after a stop and a new core.
  const std::string address = std::find_if(kServers.begin(), kServers.end(), [&](const auto& server) {
                                return server.first == first.toStdString();
                              })->second;
  servers_[first.toStdString()] = std::make_unique<VlessServer>(address, folder_.path().toStdString());
  ASSERT_TRUE(runUntil([&] { return serversListening(); }, 10'000));
  (void)runToEnd(tunnel_->stop());
  ASSERT_TRUE(start(*tunnel_));
  EXPECT_NE(*tunnel_->activeName(), first);
}

TEST_F(ServiceTunnelEndToEnd, StopLeavesNoCore) {
  ASSERT_TRUE(start(*tunnel_));
  const std::vector<int> running = cores();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(pidInFile(), running.front());
  const int port = tunnel_->activePort();
  EXPECT_TRUE(accepts("127.0.0.1", port));
  // The core runs in the test's empty folder, so its configuration came
  // from its input.
  std::error_code error;
  const fs::path coreFolder = fs::read_symlink("/proc/" + std::to_string(running.front()) + "/cwd", error);
  EXPECT_EQ(coreFolder, fs::canonical(workFolder_.path().toStdString())) << error.message();
  EXPECT_FALSE(fs::exists(coreFolder / "config.json"));

  (void)runToEnd(tunnel_->stop());
  EXPECT_FALSE(tunnel_->activeName());
  EXPECT_EQ(tunnel_->findProxy(QUrl(QStringLiteral("https://") + apiHost() + QStringLiteral("/v1"))),
            QStringLiteral("DIRECT"));
  // A killed process leaves /proc's program link before it closes its sockets.
  EXPECT_TRUE(runUntil([&] { return cores().empty() && !accepts("127.0.0.1", port); }, 5'000)) << "a core still runs";
  EXPECT_FALSE(pidInFile());
  EXPECT_TRUE(serversListening());
}

TEST_F(ServiceTunnelEndToEnd, ACoreLeftByADroppedEngineIsEndedByTheNextStart) {
  ASSERT_TRUE(start(*tunnel_));
  const std::vector<int> running = cores();
  ASSERT_EQ(running.size(), 1u);
  const int leftover = running.front();
  const int port = tunnel_->activePort();

  // Dropped without a stop: the core runs on, named by its process-id file.
  tunnel_.reset();
  EXPECT_EQ(cores(), std::vector<int>{leftover});
  EXPECT_EQ(pidInFile(), leftover);
  EXPECT_TRUE(accepts("127.0.0.1", port)) << "the left core stopped listening";

  tunnel_ = makeTunnel();
  ASSERT_TRUE(start(*tunnel_));
  EXPECT_TRUE(runUntil(
      [&] {
        const std::vector<int> now = cores();
        return now.size() == 1 && now.front() != leftover && !accepts("127.0.0.1", port);
      },
      5'000))
      << "cores running: " << cores().size();
  EXPECT_EQ(pidInFile(), cores().empty() ? -1 : cores().front());
  // The servers run the same program with other arguments: not ours.
  const std::vector<int> system = e2e::processesFrom(fs::path(kSystemCore).parent_path().string());
  for (const auto& server : servers_) {
    EXPECT_NE(std::find(system.begin(), system.end(), server.second->pid()), system.end()) << server.first;
  }
  EXPECT_TRUE(serversListening());
}

TEST_F(ServiceTunnelEndToEnd, AProcessIdFileNamingAnotherV2rayProcessEndsNothing) {
  const std::string ownCore = std::string(kRuntimeFolder) + "/xray";
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases{
      {"the same program, other arguments", ownCore, {"-config", "stdin:"}},
      {"the same arguments, another program", kSystemCore, {"run", "-c", "stdin:"}},
  };
  std::vector<std::unique_ptr<LookalikeCore>> lookalikes;
  for (const Case& c : cases) {
    const std::optional<int> port = freeLocalPort();
    ASSERT_TRUE(port);
    lookalikes.push_back(std::make_unique<LookalikeCore>(c.program, c.arguments, *port));
    foreign_.push_back(lookalikes.back()->pid());
  }
  const auto allListening = [&] {
    return std::all_of(lookalikes.begin(), lookalikes.end(), [](const auto& l) { return l->listening(); });
  };
  ASSERT_TRUE(runUntil(allListening, 10'000)) << "the lookalikes do not listen";

  const std::optional<std::string> file = DesktopTunnelEngine::pidFile();
  ASSERT_TRUE(file);
  std::vector<std::pair<std::string, int>> named{{"a VLESS server", servers_.begin()->second->pid()}};
  for (std::size_t i = 0; i < cases.size(); ++i) named.emplace_back(cases[i].what, lookalikes[i]->pid());
  for (const auto& [what, pid] : named) {
    SCOPED_TRACE(what);
    std::ofstream(*file) << pid;
    ASSERT_TRUE(start(*tunnel_));
    const std::vector<int> running = cores();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(pidInFile(), running.front()) << "the file names the new core";
    (void)runToEnd(tunnel_->stop());
    ASSERT_TRUE(runUntil([&] { return cores().empty(); }, 5'000));
    EXPECT_TRUE(serversListening());
    EXPECT_TRUE(allListening());
  }
}

}  // namespace
}  // namespace kalo::app

namespace {

namespace fs = std::filesystem;

// Enters the private namespaces, gives loopback the servers' addresses,
// installs the system's v2ray as the app's core under a private /opt and
// runs this program again from there; returns why when it cannot.
std::string relaunchInstalled(char** argv) {
  if (!fs::exists(kalo::app::kSystemCore)) {
    return std::string("no ") + kalo::app::kSystemCore + " (install the v2ray package)";
  }
  if (std::optional<std::string> reason = kalo::e2e::enterPrivateNamespace()) return *reason;
  try {
    for (const auto& server : kalo::app::kServers) kalo::e2e::addLoopbackAddress(server.second);
    // The tmpfs stays for the namespace's life; nothing here takes it away.
    if (::mount("tmpfs", "/opt", "tmpfs", 0, "size=256m,mode=0755") != 0) {
      return std::string("cannot mount a private /opt: ") + std::strerror(errno);
    }
    fs::create_directories(kalo::app::kRuntimeFolder);
    const fs::path core = fs::path(kalo::app::kRuntimeFolder) / "xray";
    fs::copy_file(kalo::app::kSystemCore, core);
    fs::permissions(core, fs::perms(0755));
    const fs::path installed = fs::path(kalo::app::kInstallFolder) / "service-tunnel-e2e-tests";
    fs::copy_file("/proc/self/exe", installed);
    fs::permissions(installed, fs::perms(0755));
    ::setenv(kalo::app::kInstalledMark, "1", 1);
    ::execv(installed.c_str(), argv);
    return std::string("cannot run from the install folder: ") + std::strerror(errno);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && std::getenv(kalo::app::kInstalledMark) == nullptr) {
    // Before any thread starts: namespaces are per process only then.
    ::setenv(kalo::app::kSkipReason, relaunchInstalled(argv).c_str(), 1);
  }
  if (std::getenv(kalo::app::kInstalledMark) != nullptr) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir runtime, data;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  ::setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
