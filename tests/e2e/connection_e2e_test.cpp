// The app connects end to end: signed in against the stand-in service, it
// fetches the Auto profile and runs the installed broker, worker, engine and
// stand-in core with a real adapter, inside a private network and mount
// namespace. The test program copies itself into the private install folder
// and runs from there, so the controller finds "runtime/kalo-tunnel" beside
// its executable as an installed app does.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_api.h"
#include "app/core/auth/auth_session.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/auto_profile_api.h"
#include "app/features/android_auto/connection/desktop_auto_vpn.h"
#include "app/features/android_auto/connection/traffic_tracker.h"
#include "app/features/android_auto/connection/vpn_failure_report.h"
#include "platform/network_adapter.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/e2e/namespace_setup.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;
namespace fs = std::filesystem;

constexpr char kInstalledMark[] = "KALO_CONNECTION_E2E_INSTALLED";
constexpr char kSkipReason[] = "KALO_CONNECTION_E2E_SKIP";
const std::string kRuntimeId = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRevision = "0123456789abcdef01234567";

// Signed in as nobody: the client repairs no 401.
class NoSession final : public AuthSession {
 public:
  NoSession() : AuthSession(AuthUnauthenticated{}) {}
  QCoro::Task<bool> refreshAccess() override { co_return false; }
};

class ConnectionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* reason = std::getenv(kSkipReason)) GTEST_SKIP() << reason;
    service_ = std::make_unique<e2e::ServiceInNamespace>();
    service().healthy();
    service().enableSignIn();
    service().rule(
        {{"path", "/v1/subscription/auto"},
         {"headers", nlohmann::json::array({nlohmann::json::array({"subscription-userinfo", "expire=4102444800"})})},
         {"body", e2e::profileFor({{"statsIntervalMs", 200}}, kRuntimeId)}});
    client_ = makeAppApiClient(tunnel_, AppClock::instance(), [this]() -> AuthSession& { return session_; });
  }
  void TearDown() override {
    vpn_.reset();
    client_.reset();
    service_.reset();
    e2e::endLeftoverProcesses();
  }

  testing_support::StandinService& service() { return service_->service(); }

  // Signs in by e-mail with the code the service issued.
  std::optional<AuthAuthenticated> signIn() {
    AuthApi auth(*client_);
    auto challenge = runToEnd(auth.requestLoginCode(LoginMethod::email, QStringLiteral("e2e@example.org")));
    if (!challenge.value) return std::nullopt;
    DeviceInfoPayload device{"linux", "12", "test", "0.3.20+71", "e2e-install", "e2e"};
    auto verified = runToEnd(auth.verifyLoginCode(LoginMethod::email, challenge.value->id,
                                                  QString::fromStdString(service().latestCode()), device));
    if (!verified.value) return std::nullopt;
    return AuthAuthenticated(LoginMethod::email, verified.value->account, verified.value->accessToken,
                             verified.value->refreshToken);
  }

  // The next statistics the controller hands out, within 20 s.
  std::optional<Json> nextStats() {
    std::optional<Json> stats;
    testing::runUntil(
        [&] {
          stats = runToEnd(vpn_->connectionStats()).value.value_or(std::nullopt);
          return stats.has_value();
        },
        20'000);
    return stats;
  }
  static bool adapterUp() { return platform::interfaceUpWithAddress("kalozuna0", "10.67.0.1"); }
  // No program of the runtime folder runs: the broker waits for its worker,
  // and the engine and the core die with the worker.
  static bool nothingLeft() { return e2e::processesFrom(e2e::InstalledRuntime::folder()).empty(); }
  std::vector<nlohmann::json> engineFetches() {
    std::vector<nlohmann::json> out;
    for (const auto& record : service().requests()) {
      bool fromApp = false;
      for (const auto& header : record["headers"]) {
        // The app names its language on every request; the engine does not.
        fromApp = fromApp || QString::fromStdString(header[0]).compare("Accept-Language", Qt::CaseInsensitive) == 0;
      }
      if (record["path"] == "/v1/subscription/auto" && !fromApp) out.push_back(record);
    }
    return out;
  }

  std::unique_ptr<e2e::ServiceInNamespace> service_;
  ServiceTunnel tunnel_;
  NoSession session_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<DesktopAutoVpn> vpn_;
};

TEST_F(ConnectionEndToEnd, SignsInConnectsRefreshesAndStopsThroughTheInstalledChain) {
  std::optional<AuthAuthenticated> session = signIn();
  ASSERT_TRUE(session);
  const QString token = session->accessToken();
  vpn_ = std::make_unique<DesktopAutoVpn>([token] { return token; }, AppClock::instance());

  AutoProfileApi profiles(*client_, nullptr, nullptr, AppClock::instance());
  auto fetched = runToEnd(profiles.get(*session));
  ASSERT_TRUE(fetched.value) << "the Auto profile";
  EXPECT_EQ(fetched.value->expiresAt(), 4102444800);
  EXPECT_EQ(fetched.value->meta().revision, kRevision);
  // The client chose its host by a race of version probes: the API host won.
  bool probed = false;
  for (const auto& record : service().requestsTo(apiHost().toStdString())) {
    probed = probed || record["path"] == "/v1/version";
  }
  EXPECT_TRUE(probed);

  ASSERT_FALSE(runToEnd(vpn_->start(*fetched.value)).error);
  EXPECT_EQ(*runToEnd(vpn_->status()).value, AutoStatus::connected);
  EXPECT_TRUE(adapterUp());

  std::optional<Json> stats = nextStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["routeRevision"], kRevision);
  TrafficTracker tracker;
  auto view = tracker.update(&*stats, fetched.value->meta(), 1000, QDateTime::currentDateTime());
  EXPECT_FALSE(view->points.empty());
  const std::string epoch = (*stats)["epoch"].get<std::string>();

  // A refresh with a new term: the line goes again to the same broker and
  // the core runs on.
  service().rule(
      {{"path", "/v1/subscription/auto"},
       {"headers", nlohmann::json::array({nlohmann::json::array({"subscription-userinfo", "expire=4102444801"})})},
       {"body", e2e::profileFor({{"statsIntervalMs", 200}}, kRuntimeId)}});
  auto refreshed = runToEnd(profiles.get(*session));
  ASSERT_TRUE(refreshed.value);
  const AutoProfile next = refreshed.value->forRefresh(&*fetched.value);
  ASSERT_FALSE(runToEnd(vpn_->start(next, true)).error);
  ASSERT_TRUE(testing::runUntil([&] { return engineFetches().size() == 2; }, 20'000));
  std::optional<Json> later = nextStats();
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["epoch"], epoch) << "the core was restarted";
  for (const auto& fetch : engineFetches()) {
    bool carriesToken = false;
    for (const auto& header : fetch["headers"]) {
      carriesToken =
          carriesToken || (QString::fromStdString(header[0]).compare("Authorization", Qt::CaseInsensitive) == 0 &&
                           header[1] == "Bearer " + token.toStdString());
    }
    EXPECT_TRUE(carriesToken) << fetch.dump();
  }

  ASSERT_FALSE(runToEnd(vpn_->stop()).error);
  EXPECT_EQ(*runToEnd(vpn_->status()).value, AutoStatus::disconnected);
  EXPECT_TRUE(nothingLeft());
  EXPECT_FALSE(adapterUp());

  // The service now refuses the engine's fetch: the start fails with the
  // engine's reason once the chain has ended, and the report reaches it.
  service().rule({{"path", "/v1/subscription/auto"}, {"status", 403}, {"body", "{}"}});
  auto refused = runToEnd(vpn_->start(*fetched.value));
  auto platform = testing::thrownAs<PlatformException>(refused);
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->code(), "engine_profile");
  EXPECT_EQ(*runToEnd(vpn_->status()).value, AutoStatus::disconnected);
  EXPECT_TRUE(nothingLeft());

  service().rule({{"path", "/v1/app/vpn-failure"}, {"status", 204}});
  (void)runToEnd(reportVpnFailure(*client_, platform->code()));
  bool reported = false;
  for (const auto& record : service().requests()) {
    reported = reported || (record["path"] == "/v1/app/vpn-failure" &&
                            nlohmann::json::parse(record["body"].get<std::string>())["code"] == "engine_profile");
  }
  EXPECT_TRUE(reported);
}

// Connect and stop times, through the app's controller and through the
// broker alone, each `runs` times; printed as one line per measurement.
int runBenchmark(int runs) {
  e2e::ServiceInNamespace namespaceService;
  testing_support::StandinService& service = namespaceService.service();
  service.healthy();
  service.rule({{"path", "/v1/subscription/auto"}, {"body", e2e::profileFor({{"statsIntervalMs", 1000}}, kRuntimeId)}});
  const AutoProfile profile(AutoProfile::Fields{.profile = "{}"});
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto summary = [](const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-22s median %7.1f ms   min %7.1f   max %7.1f   (%zu runs)\n", what, values[values.size() / 2],
                values.front(), values.back(), values.size());
  };

  std::vector<double> appConnect, appStop, brokerConnect, brokerStop;
  for (int i = 0; i < runs; ++i) {
    DesktopAutoVpn vpn([] { return QStringLiteral("aa.bb.cc"); }, AppClock::instance());
    auto begun = Clock::now();
    if (runToEnd(vpn.start(profile)).error) return std::fprintf(stderr, "the app did not connect\n"), 1;
    appConnect.push_back(ms(Clock::now() - begun));
    begun = Clock::now();
    (void)runToEnd(vpn.stop());
    appStop.push_back(ms(Clock::now() - begun));

    QProcess broker;
    begun = Clock::now();
    broker.start(QString::fromStdString(e2e::InstalledRuntime::tunnel()), {});
    if (!broker.waitForStarted()) return std::fprintf(stderr, "the broker did not start\n"), 1;
    broker.write("{\"token\":\"aa.bb.cc\",\"adaptive\":true}\n");
    QByteArray output;
    while (!output.contains("\"connected\"") && broker.waitForReadyRead(30'000))
      output += broker.readAllStandardOutput();
    if (!output.contains("\"connected\"")) return std::fprintf(stderr, "the broker did not connect\n"), 1;
    brokerConnect.push_back(ms(Clock::now() - begun));
    begun = Clock::now();
    broker.closeWriteChannel();
    broker.waitForFinished(30'000);
    brokerStop.push_back(ms(Clock::now() - begun));
  }
  summary("connect via the app", appConnect);
  summary("stop via the app", appStop);
  summary("connect, broker alone", brokerConnect);
  summary("stop, broker alone", brokerStop);
  return 0;
}

}  // namespace
}  // namespace kalo::app

namespace {

namespace fs = std::filesystem;

// Enters the private namespaces, installs the runtime under a private /opt
// and runs this program again from there; returns why when it cannot.
std::string relaunchInstalled(char** argv) {
  if (std::optional<std::string> reason = kalo::e2e::enterPrivateNamespace()) return *reason;
  try {
    // Its tmpfs stays for the namespace's life; nothing here takes it away.
    new kalo::e2e::InstalledRuntime();
    const fs::path installed = "/opt/KaloZuna/connection-e2e-tests";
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
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  ::setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
  QApplication application(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--bench") == 0) {
    if (const char* reason = std::getenv(kalo::app::kSkipReason)) return std::fprintf(stderr, "%s\n", reason), 1;
    return kalo::app::runBenchmark(std::atoi(argv[2]));
  }
  return RUN_ALL_TESTS();
}
