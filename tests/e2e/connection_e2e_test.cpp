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
#include "app/core/channel/messenger.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/auto_profile_api.h"
#include "app/features/android_auto/connection/desktop_auto_vpn.h"
#include "app/features/android_auto/connection/traffic_tracker.h"
#include "app/features/android_auto/connection/vpn_failure_report.h"
#include "app/features/android_auto/load/load_learning.h"
#include "app/features/android_auto/load/load_probe_hints.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "app/features/android_auto/routes/container_traffic.h"
#include "app/features/android_auto/routes/engine_telemetry.h"
#include "app/features/android_auto/routes/mobile_lease.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "host/route_wake.h"
#include "platform/network_adapter.h"
#include "platform/route_change.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/features/android_auto/tray/fake_shell.h"
#include "tests/app/support/released_processes.h"
#include "tests/app/support/shifted_clock.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"
#include "tests/e2e/namespace_setup.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;
using testing::ShiftedClock;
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

  // The next connection runs a new core, whose statistics name a new epoch.
  ASSERT_FALSE(runToEnd(vpn_->start(next)).error);
  std::optional<Json> again = nextStats();
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["epoch"], epoch) << "a new core run";
  ASSERT_FALSE(runToEnd(vpn_->stop()).error);
  EXPECT_TRUE(nothingLeft());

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

constexpr char kRouteId[] = "111111111111111111111111";
constexpr char kTicket[] = "dGlja2V0.ZTJl.c2ln";
constexpr char kReceipt[] = "receipt-e2e";

// The service's routes for the test network: one route, on tag "r1" of the
// stand-in core's profile, with attempt history asked for.
class ContainerEndToEnd : public ConnectionEndToEnd {
 protected:
  void SetUp() override {
    ConnectionEndToEnd::SetUp();
    if (IsSkipped()) return;
    const nlohmann::json scenario = {
        {"statsIntervalMs", 200},
        {"rxPerLine", 300'000},
        {"txPerLine", 20'000},
        {"routeEvents", nlohmann::json::array({{{"tag", "r1"}, {"phase", "tunnel_started"}, {"afterMs", 0}},
                                               {{"tag", "r1"}, {"phase", "route_selected"}, {"afterMs", 100}},
                                               {{"tag", "r1"}, {"phase", "first_data"}, {"afterMs", 300}}})},
        {"lastRx", {{"r1", 0}}},
        {"hourly", nlohmann::json::array({{{"tag", "r1"}, {"rxPerLine", 300'000}, {"txPerLine", 20'000}}})},
    };
    const std::string profile = e2e::profileFor(scenario, kRuntimeId);
    answerSnapshot(snapshotOf('a', nlohmann::json::array({snapshotRoute(kRouteId)})));
    answerConnect(nlohmann::json::parse(profile));
    answerReports(204);
    client_->addInterceptor(watch_);
  }
  // A snapshot of the test network with `routes` and attempt history asked
  // for, its revision `revision` repeated.
  static nlohmann::json snapshotOf(char revision, nlohmann::json routes) {
    return {{"containerId", "box-e2e"},    {"revision", std::string(24, revision)},
            {"validUntil", 4'102'444'800}, {"ttlSeconds", 3'600},
            {"attemptHistory", true},      {"routes", std::move(routes)}};
  }
  // The next `times` snapshot fetches (0: every one) get `snapshot`.
  void answerSnapshot(const nlohmann::json& snapshot, int times = 0) {
    service().rule({{"path", "/v1/subscription/auto/container"}, {"times", times}, {"body", snapshot.dump()}});
  }
  // The connect hands out `profile` (with `headers`), and the engine's
  // fetch gets the same.
  void answerConnect(const nlohmann::json& profile, nlohmann::json headers = nlohmann::json::array()) {
    offerConnection(kTicket, profile, std::move(headers));
    answerEngineFetch(profile);
  }
  // The next `times` connects (0: every one) get `profile` under `ticket`.
  void offerConnection(const std::string& ticket, const nlohmann::json& profile,
                       nlohmann::json headers = nlohmann::json::array(), int times = 0) {
    service().rule({{"path", "/v1/subscription/auto/container/connect"},
                    {"headers", std::move(headers)},
                    {"times", times},
                    {"body", nlohmann::json{{"ticket", ticket},
                                            {"profile", profile},
                                            {"failureReceipt", kReceipt},
                                            {"attemptIssuedAt", QDateTime::currentSecsSinceEpoch()}}
                                 .dump()}});
  }
  // The engine's fetch of a connection's profile gets `profile`.
  void answerEngineFetch(const nlohmann::json& profile) {
    service().rule(
        {{"path", "/v1/subscription/auto/container/profile"},
         {"headers", nlohmann::json::array({nlohmann::json::array({"subscription-userinfo", "expire=4102444800"})})},
         {"body", profile.dump()}});
  }
  // A tested vless route in Germany, as the snapshot lists it.
  static nlohmann::json snapshotRoute(const char* id) {
    return {{"routeId", id},
            {"generation", std::string(24, 'e')},
            {"technology", "vless"},
            {"basis", "tested"},
            {"country", "DE"}};
  }
  void answerReports(int status) {
    for (const char* path : {"outcome", "attempt-history", "failure-history", "engine"}) {
      service().rule({{"path", std::string("/v1/subscription/auto/container/") + path}, {"status", status}});
    }
  }
  // The bodies the service received on one report path, oldest first.
  std::vector<nlohmann::json> reports(const std::string& path, std::size_t from = 0) {
    std::vector<nlohmann::json> out;
    const nlohmann::json all = service().requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i]["path"] == "/v1/subscription/auto/container/" + path) {
        out.push_back(nlohmann::json::parse(all[i]["body"].get<std::string>()));
      }
    }
    return out;
  }
  static QualityLink link(const QString& transport) {
    return QualityLink{std::nullopt, transport, QStringLiteral("e2e-link"), QStringLiteral("nic-e2e"), true};
  }
  // Waits `ms` on the event loop, as the home screen does between reads.
  static void pause(int ms) {
    bool done = false;
    QTimer::singleShot(ms, [&] { done = true; });
    testing::runUntil([&] { return done; }, ms + 5'000);
  }

  // Every request of the client as it goes out, and each answer.
  std::shared_ptr<testing::RequestWatch> watch_ = std::make_shared<testing::RequestWatch>(AppClock::instance());
  // Outlives the controller, which the base's TearDown ends first.
  std::optional<ShiftedClock> clock_;
  QTemporaryDir store_;
  std::function<std::shared_ptr<Preferences>()> openStore_ = [this] { return Preferences::open(store_.path()); };
};

TEST_F(ContainerEndToEnd, AConnectionReportsItsOutcomeStagesAndJournal) {
  std::optional<AuthAuthenticated> session = signIn();
  ASSERT_TRUE(session);
  const std::optional<DeviceIdentity> device = MobileLease::device(*session);
  ASSERT_TRUE(device) << "the service's token names the device";
  ShiftedClock& clock = clock_.emplace();
  RouteContainers model(*client_, nullptr, openStore_);
  (void)runToEnd(model.setNetwork(*session, link("wifi")));
  ASSERT_FALSE(runToEnd(model.getSnapshot(*session)).value.value_or(std::nullopt));
  ASSERT_TRUE(model.snapshot() && model.snapshot()->attemptHistory());

  const std::string attempt = "attempt-e2e";
  (void)runToEnd(model.note(*session, attempt, "begin"));
  (void)runToEnd(model.note(*session, attempt, "profile_requested"));
  auto made = runToEnd(model.connect(*session, ConnectRequest{.attemptId = attempt}));
  ASSERT_TRUE(made.value && *made.value) << "the connect";
  const ContainerConnection connection = **made.value;
  (void)runToEnd(model.note(*session, attempt, "profile_remote"));

  const QString token = session->accessToken();
  vpn_ = std::make_unique<DesktopAutoVpn>([token] { return token; }, AppClock::instance());
  ASSERT_FALSE(runToEnd(vpn_->start(connection.profile)).error);
  (void)runToEnd(model.note(*session, attempt, "engine_started"));
  EXPECT_TRUE(adapterUp());

  // The home screen's loop: statistics each second, to the journal and the
  // traffic watch; the first two-way route is confirmed.
  BrioEngineTelemetry& journal = model.engineTelemetry();
  ContainerTraffic traffic(AppClock::instance().monotonicMs());
  std::optional<bool> confirmed;
  for (int read = 0; read < 20 && !confirmed; ++read) {
    pause(1'000);
    std::optional<Json> stats = runToEnd(vpn_->connectionStats()).value.value_or(std::nullopt);
    (void)runToEnd(journal.observe(*session, connection, stats));
    if (auto report = traffic.observe(stats, connection)) {
      confirmed = runToEnd(model.confirm(*session, connection, {report->first, std::nullopt, report->second}))
                      .value.value_or(false);
    }
  }
  ASSERT_EQ(confirmed, true);
  std::vector<nlohmann::json> outcomes = reports("outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["ticket"], kTicket);
  EXPECT_EQ(outcomes[0]["routeId"], kRouteId);
  EXPECT_EQ(outcomes[0]["outcome"], "success");
  EXPECT_GT(outcomes[0].value("bps", 0), 1'000'000) << outcomes[0].dump();

  // The stages wait behind the flush gate of the link, then go as one batch.
  EXPECT_TRUE(reports("attempt-history").empty());
  clock.shiftMs = 31'000;
  (void)runToEnd(model.flushFailures(*session));
  std::vector<nlohmann::json> batches = reports("attempt-history");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["device"], device->id);
  EXPECT_EQ(batches[0]["generation"], device->generation);
  std::vector<std::string> stages;
  for (const auto& event : batches[0]["events"]) {
    stages.push_back(event["stage"]);
    EXPECT_EQ(event["attempt"], attempt);
    EXPECT_EQ(event["transport"], "wifi");
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"begin", "profile_requested", "profile_remote", "engine_started"}));

  // The route events and the presence reached the service as they came.
  std::vector<std::string> phases;
  bool presence = false;
  for (const auto& body : reports("engine")) {
    EXPECT_EQ(body["receipt"], kReceipt);
    for (const auto& event : body.value("events", nlohmann::json::array())) {
      phases.push_back(event["phase"]);
      EXPECT_EQ(event["routeId"], kRouteId);
    }
    presence = presence || body.value("presence", nlohmann::json::object()).value("routeId", "") == kRouteId;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"tunnel_started", "route_selected", "first_data"}));
  EXPECT_TRUE(presence);

  // Leaving the connection: a last forced read, the stop, the close; the
  // closing record goes first and the hours with it.
  std::optional<Json> last = runToEnd(vpn_->connectionStats()).value.value_or(std::nullopt);
  (void)runToEnd(journal.observe(*session, connection, last, true));
  const std::size_t before = service().requests().size();
  ASSERT_FALSE(runToEnd(vpn_->stop()).error);
  (void)runToEnd(journal.close(*session, connection));
  std::vector<nlohmann::json> closing;
  // The home screen gives the model its link again and again; each time the
  // journal flushes (a flush still running makes the next one return).
  ASSERT_TRUE(testing::runUntil(
      [&] {
        (void)runToEnd(model.setNetwork(*session, link("wifi")));
        closing = reports("engine", before);
        return std::any_of(closing.begin(), closing.end(), [](const auto& b) { return b.contains("hours"); });
      },
      10'000));
  // The pass of the forced read may still have been under way.
  const auto closed = std::find_if(closing.begin(), closing.end(), [](const auto& body) {
    return body.value("presence", nlohmann::json::object()).value("closed", false);
  });
  ASSERT_NE(closed, closing.end());
  EXPECT_EQ((*closed)["events"][0]["phase"], "disconnected");
  EXPECT_TRUE(std::none_of(closing.begin(), closed, [](const auto& b) { return b.contains("hours"); }));
  for (const auto& body : closing) {
    for (const auto& row : body.value("hours", nlohmann::json::array())) {
      EXPECT_EQ(row["routeId"], kRouteId);
      EXPECT_GT(row["rx"].get<std::int64_t>(), 0);
    }
  }
  // Each entry goes from the store once its 204 is back.
  const auto stored = [&] {
    std::string left;
    for (const std::string& key : openStore_()->keys()) left += key.starts_with("brio_") ? key + " " : "";
    return left;
  };
  EXPECT_TRUE(testing::runUntil([&] { return stored().empty(); }, 5'000)) << stored() << "is still stored";
}

TEST_F(ContainerEndToEnd, RecordsKeptWhileTheServiceFailsAreDeliveredOnceAfterARestart) {
  std::optional<AuthAuthenticated> session = signIn();
  ASSERT_TRUE(session);
  answerReports(503);
  std::string epoch = "standin-restart";
  {
    RouteContainers model(*client_, nullptr, openStore_);
    (void)runToEnd(model.setNetwork(*session, link("cellular")));
    ASSERT_FALSE(runToEnd(model.getSnapshot(*session)).value.value_or(std::nullopt));
    auto made = runToEnd(model.connect(*session, ConnectRequest{.attemptId = std::string("attempt-1")}));
    ASSERT_TRUE(made.value && *made.value);
    const ContainerConnection connection = **made.value;
    for (const char* stage : {"begin", "profile_remote", "failed"}) {
      (void)runToEnd(model.note(*session, "attempt-1", stage));
    }
    EXPECT_EQ(runToEnd(model.saveFailure(*session, connection, "startup", std::string(kRouteId))).value, true);
    EXPECT_EQ(runToEnd(model.confirm(*session, connection, {kRouteId, 50, std::nullopt, std::nullopt, false})).value,
              true);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(runToEnd(model.reserveCellularProbe(model.networkGeneration(), true, *session)).value, true);
    }
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    const Json stats{
        {"epoch", epoch},
        {"nativeTime", now},
        {"routeRevision", kRevision},
        {"lastRx", {{"r1", now}}},
        {"routeEvents", Json::array({{{"tag", "r1"}, {"phase", "tunnel_started"}, {"at", now}, {"seq", 1}}})},
        {"hourly", Json::array({{{"tag", "r1"}, {"hour", now / 3'600'000 * 3'600}, {"rx", 9}, {"tx", 4}}})}};
    (void)runToEnd(model.engineTelemetry().observe(*session, connection, stats));
    (void)runToEnd(model.engineTelemetry().close(*session, connection));
    // The flushes the writes started meet the 503s: the histories' flush
    // ends (a call joins the one in flight), and the journal's sets the
    // time of its next try once refused.
    (void)runToEnd(model.flushFailures(*session));
    ASSERT_TRUE(testing::runUntil([&] { return model.engineTelemetry().nextFlushAt() != 0; }, 10'000));
  }
  std::size_t kept = 0;
  for (const std::string& key : openStore_()->keys()) kept += key.starts_with("brio_") ? 1 : 0;
  EXPECT_EQ(kept, 3u + 2u + 3u) << "attempts, failures, journal entries";
  ASSERT_FALSE(reports("engine").empty()) << "the service was asked and refused";

  // The app starts again over the same store, and the service takes reports.
  answerReports(204);
  const std::size_t before = service().requests().size();
  ShiftedClock& clock = clock_.emplace();
  RouteContainers model(*client_, nullptr, openStore_);
  (void)runToEnd(model.setNetwork(*session, link("cellular")));
  // The link's flush sends the failures and the journal; the attempts wait
  // for the snapshot, fetched anew, and the next flush 30 s on.
  ASSERT_FALSE(runToEnd(model.getSnapshot(*session)).value.value_or(std::nullopt));
  clock.shiftMs = 31'000;
  (void)runToEnd(model.flushFailures(*session));  // joins the link's flush when it still runs
  (void)runToEnd(model.flushFailures(*session));
  ASSERT_TRUE(testing::runUntil(
      [&] {
        std::size_t left = 0;
        for (const std::string& key : openStore_()->keys()) left += key.starts_with("brio_") ? 1 : 0;
        return left == 0;
      },
      10'000))
      << "the store still keeps reports: " << [&] {
           std::string left;
           for (const std::string& key : openStore_()->keys()) left += key.starts_with("brio_") ? key + " " : "";
           return left;
         }();
  // Nothing further goes out: the events queued meanwhile (the flushes a
  // link posts) have run and every request the client sent has its answer,
  // so the service has seen all of them.
  ASSERT_TRUE(testing::runUntil(
      [&] {
        QCoreApplication::processEvents();
        return watch_->answered == watch_->sent.size();
      },
      10'000));
  const std::vector<nlohmann::json> attempts = reports("attempt-history", before);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["events"].size(), 3u);
  const std::vector<nlohmann::json> failures = reports("failure-history", before);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0]["phase"], failures[1]["phase"]);
  std::vector<std::string> kinds;
  for (const auto& body : reports("engine", before)) {
    kinds.push_back(body.contains("hours")                                                    ? "hours"
                    : body.value("presence", nlohmann::json::object()).value("closed", false) ? "closing"
                                                                                              : "events");
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"closing", "events", "hours"}));

  // The cellular budget counted the probes of the first run.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(runToEnd(model.reserveCellularProbe(model.networkGeneration(), true, *session)).value, true) << i;
  }
  EXPECT_EQ(runToEnd(model.reserveCellularProbe(model.networkGeneration(), true, *session)).value, false);
}

// The app's route probe over the installed proxy core in its probe role, on
// the fixed Wi-Fi link that the home's network reader sees, named after the
// namespace's one adapter.
class FixedLinkProbeIo final : public QualityIo {
 public:
  FixedLinkProbeIo(ApiClient& client, std::function<std::shared_ptr<Preferences>()> preferences)
      : QualityIo(client, std::move(preferences),
                  QualityIoOptions{.probeProgram = e2e::InstalledRuntime::folder() + "/xray"}) {}
  QCoro::Task<QualityLink> containerLink() override {
    QualityLink link = testing::FakeLinkIo().current;
    link.name = QStringLiteral("lo");
    co_return link;
  }
};

// The signed-in home over the installed chain: its connect, traffic view
// and disconnect, the attempt's stages, and nothing left running; its route
// upkeep with a real probe, and the host's wake on a default-route change.
class HomeEndToEnd : public ContainerEndToEnd {
 protected:
  static constexpr char kProbeRoute[] = "333333333333333333333333";
  static constexpr char kProbeTicket[] = "cHJvYmU.ZTJl.c2ln";
  static constexpr char kMovedTicket[] = "bW92ZWQ.ZTJl.c2ln";

  // A provider container for a home of `session`, over this test's client
  // settings, store and the installed broker.
  void makeProviders(const AuthAuthenticated& session) {
    providers_ = std::make_unique<ProviderContainer>();
    providers_->override(appApiClientProvider, [this](ProviderContainer& c) {
      auto client =
          makeAppApiClient(tunnel_, AppClock::instance(), [&c]() -> AuthSession& { return readAuthSession(c); });
      client->addInterceptor(homeWatch_);
      return client;
    });
    providers_->override(authNotifierProvider, [this, session](ProviderContainer& c) {
      auto notifier = std::make_unique<testing::ScriptedSession>(c, AppClock::instance(), openStore_);
      notifier->set(session);
      return notifier;
    });
    providers_->override(loadLearningProvider, [this](ProviderContainer& c) {
      return std::make_unique<LoadLearning>(c.read(appApiClientProvider), nullptr, openStore_, AppClock::instance());
    });
    providers_->override(adaptiveProvider, [](ProviderContainer&) {
      return std::make_unique<AdaptiveMeasurements>(std::make_unique<testing::FakeLinkIo>());
    });
    providers_->override(containerNetworkReaderProvider, [](ProviderContainer&) {
      return std::make_unique<ContainerNetworkReader>(std::make_unique<testing::FakeLinkIo>());
    });
  }
  // Shows the home of `session` with `options` over the test's lifecycle
  // and store, lets it start, and connects it: route r1 of the installed
  // chain carries the traffic its ticks read.
  void connectHome(const AuthAuthenticated& session, AutoHomeOptions options) {
    makeProviders(session);
    options.lifecycle = &lifecycle_;
    options.preferences = openStore_;
    home_ = std::make_unique<AutoHomeState>(*providers_, session.account().id, std::move(options));
    AutoHomeState& home = *home_;
    QObject::connect(&home, &AutoHomeState::snack, &home, [this](const QString& text) { snacks_.push_back(text); });
    lifecycle_.frameSwapped();
    ASSERT_TRUE(testing::runUntil([&] { return home.status() == AutoStatus::disconnected; }, 10'000));
    ASSERT_TRUE(testing::runUntil([&] { return home.termLabel().startsWith("Subscription: "); }, 10'000))
        << home.termLabel().toStdString();

    ASSERT_FALSE(runToEnd(home.toggle()).error);
    ASSERT_EQ(home.status(), AutoStatus::connected) << (home.failure() ? home.failure()->message().toStdString() : "");
    ASSERT_TRUE(home.connection());
    EXPECT_EQ(home.connection()->ticket, kTicket);
    EXPECT_TRUE(adapterUp());
    ASSERT_TRUE(testing::runUntil([&] { return home.traffic()->route.has_value(); }, 20'000));
    EXPECT_EQ(home.traffic()->activeTag, "r1");
    EXPECT_EQ(home.traffic()->route->technology, "VLESS");
  }
  void TearDown() override {
    home_.reset();
    if (providers_) providers_->end();
    providers_.reset();  // the controller ends its broker
    testing::runUntil(nothingLeft, 20'000);
    EXPECT_TRUE(testing::releasedProcessesGone()) << "the broker's process object is still there";
    routeWake_.reset();
    for (const std::uint32_t metric : defaultRoutes_) {
      try {
        e2e::changeDefaultRoute("lo", metric, true);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    setCurrentLang(AppLang::ru);
    ContainerEndToEnd::TearDown();
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    std::shared_ptr<Preferences> preferences = openStore_();
    for (const std::string& key : preferences->keys()) {
      if (key.starts_with("brio_attempt_")) out.push_back(decodeJson(*preferences->getString(key))->at("stage"));
    }
    return out;
  }

  // The service's profile of the probe route alone, on tag "r3" with a
  // runtime and route revision of its own: the probe's connection and the
  // one the home moves to. Its core passes the probe in 137 ms and carries
  // traffic on r3.
  static nlohmann::json probeRouteProfile() {
    const nlohmann::json passed = {{"tag", "r3"},     {"ok", true},       {"ms", 137},
                                   {"bytes", 32'768}, {"transferMs", 90}, {"country", "NL"}};
    const nlohmann::json scenario = {{"statsIntervalMs", 200},
                                     {"rxPerLine", 300'000},
                                     {"txPerLine", 20'000},
                                     {"probe", {{"rows", nlohmann::json::array({passed})}}}};
    nlohmann::json profile = nlohmann::json::parse(e2e::profileFor(scenario, std::string(24, 'b')));
    profile["outbounds"][0]["tag"] = "r3";
    profile["meta"]["kaloRouteRevision"] = "fedcba9876543210fedcba98";
    profile["meta"]["kaloRoutes"] = {{"r3", {{"routeId", kProbeRoute}, {"tech", "vless"}}}};
    return profile;
  }
  // Route r1 as a starter route: not confirmed for this network.
  static nlohmann::json starterRoute() {
    nlohmann::json route = snapshotRoute(kRouteId);
    route["basis"] = "starter";
    return route;
  }
  // How many snapshots the service was asked for.
  std::size_t snapshotFetches() {
    const nlohmann::json all = service().requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const nlohmann::json& record) {
      return record["method"] == "POST" && record["path"] == "/v1/subscription/auto/container";
    }));
  }
  // The host's default-route watch as the host runs it, in this process and
  // so in the test namespace; its quiet period runs on `wakeClock_`, and each
  // wake goes through the process's messenger to the tray.
  void watchDefaultRoutes() {
    std::string why;
    std::optional<platform::RouteChangeWatch> watch = platform::RouteChangeWatch::open(&why);
    ASSERT_TRUE(watch) << why;
    routeWake_.emplace(
        wakeClock_, [] { return true; },
        [this](const QByteArray& message) {
          ++wakes_;
          Messenger::instance().send(QString::fromLatin1(kDesktopWakeChannel), message);
        });
    routeWake_->watch(std::make_unique<platform::RouteChangeWatch>(std::move(*watch)));
  }
  // A default route over loopback with `metric`, taken away at the end.
  void addDefaultRoute(std::uint32_t metric) {
    e2e::changeDefaultRoute("lo", metric);
    defaultRoutes_.push_back(metric);
  }
  void removeDefaultRoute(std::uint32_t metric) {
    e2e::changeDefaultRoute("lo", metric, true);
    defaultRoutes_.erase(std::find(defaultRoutes_.begin(), defaultRoutes_.end(), metric));
  }

  // Every request of the home's client as it goes out, and each answer.
  std::shared_ptr<testing::RequestWatch> homeWatch_ = std::make_shared<testing::RequestWatch>(AppClock::instance());
  std::unique_ptr<ProviderContainer> providers_;
  WindowLifecycle lifecycle_{nullptr};
  DesktopTray tray_;
  // A tray as the host's plug-ins make it ready: it takes the host's wakes.
  testing::FakeShell shell_;
  DesktopTray readyTray_{shell_.registry, Messenger::instance(), openStore_, QStringLiteral("tray.ico")};
  QStringList snacks_;
  VirtualClock wakeClock_;
  int wakes_ = 0;
  std::optional<host::RouteWake> routeWake_;
  std::vector<std::uint32_t> defaultRoutes_;
  std::unique_ptr<AutoHomeState> home_;
};

TEST_F(HomeEndToEnd, AHomeConnectsThroughTheInstalledChainAndLeavesNothingBehind) {
  setCurrentLang(AppLang::en);
  std::optional<AuthAuthenticated> session = signIn();
  ASSERT_TRUE(session);
  ASSERT_NO_FATAL_FAILURE(connectHome(*session, AutoHomeOptions{.tray = &tray_}));
  AutoHomeState& home = *home_;

  ASSERT_FALSE(runToEnd(home.toggle()).error);
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_FALSE(adapterUp());
  EXPECT_TRUE(testing::runUntil(nothingLeft, 20'000)) << "a program of the runtime folder still runs";
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"begin", "profile_requested", "profile_remote", "engine_started", "stopped"}));
}

// The home keeps its routes up over the real chain: the automatic
// connection's first traffic is reported with its rate; a probe route the
// proxy core passes is reported, confirmed, and the connection moves to it;
// and a default-route change the host hears polls the service once.
TEST_F(HomeEndToEnd, ReportsTrafficProbesARouteMovesToItAndPollsOnceWhenTheDefaultRouteChanges) {
  setCurrentLang(AppLang::en);
  ShiftedClock& clock = clock_.emplace();
  std::optional<AuthAuthenticated> session = signIn();
  ASSERT_TRUE(session);
  // To begin with a starter route and nothing to probe, fresh for half a
  // minute.
  nlohmann::json first = snapshotOf('a', nlohmann::json::array({starterRoute()}));
  first["ttlSeconds"] = 30;
  answerSnapshot(first);
  ASSERT_FALSE(runToEnd(readyTray_.initialize()).error);
  ASSERT_TRUE(readyTray_.ready());
  ASSERT_NO_FATAL_FAILURE(
      connectHome(*session, AutoHomeOptions{.tray = &readyTray_, .probeIo = [this]() -> std::shared_ptr<QualityIo> {
                                              return std::make_shared<FixedLinkProbeIo>(
                                                  providers_->read(appApiClientProvider), openStore_);
                                            }}));
  AutoHomeState& home = *home_;

  // The first two-way traffic of the connection goes to the service with
  // its rate.
  ASSERT_TRUE(testing::runUntil([&] { return !reports("outcome").empty(); }, 20'000));
  std::vector<nlohmann::json> outcomes = reports("outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["outcome"], "success");
  EXPECT_EQ(outcomes[0]["ticket"], kTicket);
  EXPECT_EQ(outcomes[0]["routeId"], kRouteId);
  EXPECT_GT(outcomes[0].value("bps", 0), 1'000'000) << outcomes[0].dump();

  // The service now asks for a probe of the probe route and confirms it once
  // it has the pass; its connections carry that route alone.
  nlohmann::json probing = snapshotOf('b', nlohmann::json::array({starterRoute()}));
  probing["probeRoutes"] = {kProbeRoute};
  probing["probeCountrySupported"] = true;
  nlohmann::json confirmed = snapshotOf('c', nlohmann::json::array({starterRoute(), snapshotRoute(kProbeRoute)}));
  confirmed["probeCountrySupported"] = true;
  answerSnapshot(confirmed);
  answerSnapshot(probing, 1);
  const nlohmann::json probeProfile = probeRouteProfile();
  offerConnection(kMovedTicket, probeProfile);
  offerConnection(kProbeTicket, probeProfile, nlohmann::json::array(), 1);
  answerEngineFetch(probeProfile);
  // A minute goes by: the snapshot is stale and the next poll may probe.
  clock.shiftMs = clock.monotonicShiftMs = 61'000;
  ASSERT_TRUE(testing::runUntil(
      [&] { return home.connection() && home.connection()->ticket == kMovedTicket && !home.busy(); }, 20'000))
      << "the connection did not move";
  // The ticks read the new core's statistics, whose traffic is reported.
  ASSERT_TRUE(
      testing::runUntil([&] { return home.traffic()->activeTag == "r3" && reports("outcome").size() == 3; }, 20'000));
  outcomes = reports("outcome");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1]["outcome"], "probe_success");
  EXPECT_EQ(outcomes[1]["ticket"], kProbeTicket);
  EXPECT_EQ(outcomes[1]["routeId"], kProbeRoute);
  EXPECT_EQ(outcomes[1]["latencyMs"], 137);
  EXPECT_EQ(outcomes[1]["probeCountry"], "NL");
  EXPECT_EQ(outcomes[2]["outcome"], "success");
  EXPECT_EQ(outcomes[2]["ticket"], kMovedTicket);
  EXPECT_EQ(outcomes[2]["routeId"], kProbeRoute);
  // The probe's connect, then an automatic one that the controller took as
  // a second line: the engine fetched its profile.
  const std::vector<nlohmann::json> connects = reports("connect");
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_EQ(connects[1]["mode"], "probe");
  EXPECT_EQ(connects[1]["routeId"], kProbeRoute);
  EXPECT_EQ(connects[2]["mode"], "auto");
  EXPECT_FALSE(connects[2].contains("routeId")) << connects[2].dump();
  EXPECT_FALSE(connects[2].contains("keepRoutes")) << "the probed route is required, no old one kept";
  const std::vector<nlohmann::json> fetches = reports("profile");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0]["ticket"], kTicket);
  EXPECT_EQ(fetches[1]["ticket"], kMovedTicket);
  // An automatic connection on the confirmed route, with no fallback.
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_EQ(home.connection()->tags, (std::vector<std::pair<std::string, std::string>>{{"r3", kProbeRoute}}));
  EXPECT_FALSE(home.connection()->selected);
  EXPECT_FALSE(home.failure());
  EXPECT_TRUE(snacks_.isEmpty()) << snacks_.join(", ").toStdString();

  // The default route moves from metric 200 to 100 while the host watches:
  // the two notices give one wake after the quiet period, and the home's
  // poll forces one snapshot fetch (the snapshot it has is fresh).
  addDefaultRoute(200);
  ASSERT_NO_FATAL_FAILURE(watchDefaultRoutes());
  answerSnapshot(snapshotOf('d', nlohmann::json::array({starterRoute(), snapshotRoute(kProbeRoute)})));
  const std::size_t fetched = snapshotFetches();
  addDefaultRoute(100);
  removeDefaultRoute(200);
  ASSERT_TRUE(testing::runUntil([&] { return wakeClock_.pending() > 0; }, 5'000)) << "the watch heard nothing";
  EXPECT_EQ(wakes_, 0) << "woken before the quiet period ended";
  wakeClock_.advance(std::chrono::milliseconds(host::kRouteDebounceDelayMs));
  EXPECT_EQ(wakes_, 1);
  ASSERT_TRUE(testing::runUntil(
      [&] {
        const std::optional<RouteSnapshot>& snapshot = home.containers()->snapshot();
        return snapshot && snapshot->revision() == std::string(24, 'd');
      },
      10'000))
      << "the home did not poll";
  ASSERT_TRUE(testing::runUntil(
      [&] {
        QCoreApplication::processEvents();
        return homeWatch_->answered == homeWatch_->sent.size();
      },
      10'000));
  EXPECT_EQ(snapshotFetches(), fetched + 1);
  EXPECT_EQ(reports("connect").size(), 3u) << "the fixed link gives no reason to move";
  EXPECT_EQ(home.connection()->ticket, kMovedTicket);
  wakeClock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(wakes_, 1);
}

// Load learning closes its loop: a container connection with load quality
// and a load ticket runs, the core's load events come back in the engine's
// frames and are uploaded; after a restart over the same preferences the
// learned outcome and the service's probe hint join the next connection,
// whose core configuration names their routes by tag.
class LoadEndToEnd : public ContainerEndToEnd {
 protected:
  static constexpr char kLoadTicket[] = "e2e_load_ticket-0123456789abcdef";  // 32 characters
  static constexpr char kRoute2[] = "222222222222222222222222";
  static constexpr char kContext[] = "cccccccccccccccccccccccc";
  static constexpr char kEventId[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

  void SetUp() override {
    ContainerEndToEnd::SetUp();
    if (IsSkipped()) return;
    recordFile_ = "/tmp/kalo-load-e2e-" + std::to_string(::getpid()) + ".json";
    const nlohmann::json scenario = {
        {"statsIntervalMs", 200},
        {"recordFile", recordFile_},
        {"loadEvents", nlohmann::json::array({{{"id", kEventId},
                                               {"route", "r1"},
                                               {"tech", "vless"},
                                               {"passive_bps", 3'000'000},
                                               {"confirmed_before_bps", 2'000'000},
                                               {"outcome", "kept"},
                                               {"direction", "down"},
                                               {"network", "wifi"},
                                               {"networkContext", kContext}}})},
    };
    nlohmann::json profile = nlohmann::json::parse(e2e::profileFor(scenario, kRuntimeId, "r2"));
    profile["outbounds"][2]["protocol"] = "vless";
    profile["meta"]["kaloLoadQuality"] = true;
    profile["meta"]["kaloRoutes"]["r2"] = {{"routeId", kRoute2}, {"tech", "vless"}};
    service().rule(
        {{"path", "/v1/subscription/auto/container"},
         {"body", nlohmann::json{{"containerId", "box-e2e"},
                                 {"revision", std::string(24, 'a')},
                                 {"validUntil", 4'102'444'800},
                                 {"ttlSeconds", 3'600},
                                 {"routes", nlohmann::json::array({snapshotRoute(kRouteId), snapshotRoute(kRoute2)})}}
                      .dump()}});
    answerConnect(profile, nlohmann::json::array({nlohmann::json::array({"x-kalo-load-ticket", kLoadTicket})}));
    // The service's probe hint for Wi-Fi downloads: away from r1, to r2.
    service().loadHints(
        {{"body",
          {{"hints",
            nlohmann::json::array(
                {{{"route", kRouteId}, {"alternative", kRoute2}, {"network", "wifi"}, {"direction", "down"}}})}}}},
        "down");
    service().loadHints({{"body", {{"hints", nlohmann::json::array()}}}}, "up");
  }
  void TearDown() override {
    ContainerEndToEnd::TearDown();
    std::remove(recordFile_.c_str());
  }
  std::unique_ptr<LoadLearning> makeLearning(const AuthAuthenticated& session) {
    auto probeHints = std::make_unique<LoadProbeHints>(
        *client_, []() -> QCoro::Task<QualityLink> { co_return link("wifi"); }, AppClock::instance());
    auto learning = std::make_unique<LoadLearning>(*client_, std::move(probeHints), openStore_, AppClock::instance());
    learning->session(QualitySession::of(session));
    return learning;
  }
  // The configuration the core was last started with.
  nlohmann::json coreConfiguration() {
    std::ifstream in(recordFile_);
    const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
    if (!record.is_object() || !record.contains("configuration")) return {};
    const auto& configuration = record["configuration"];
    return configuration.is_string() ? nlohmann::json::parse(configuration.get<std::string>(), nullptr, false)
                                     : configuration;
  }

  std::string recordFile_;
};

TEST_F(LoadEndToEnd, OutcomesOfOneConnectionAreUploadedAndHintTheNextAfterARestart) {
  std::optional<AuthAuthenticated> session = signIn();
  ASSERT_TRUE(session);
  const QString token = session->accessToken();
  {
    std::unique_ptr<LoadLearning> learning = makeLearning(*session);
    RouteContainers model(*client_, learning.get(), openStore_);
    (void)runToEnd(model.setNetwork(*session, link("wifi")));
    ASSERT_FALSE(runToEnd(model.getSnapshot(*session)).value.value_or(std::nullopt));
    auto made = runToEnd(model.connect(*session, ConnectRequest{.attemptId = std::string("attempt-load-1")}));
    ASSERT_TRUE(made.value && *made.value) << "the connect";
    const ContainerConnection connection = **made.value;
    EXPECT_TRUE(connection.profile.loadHints().empty()) << "nothing learned yet";

    vpn_ = std::make_unique<DesktopAutoVpn>([token] { return token; }, AppClock::instance());
    ASSERT_FALSE(runToEnd(vpn_->start(connection.profile)).error);
    // The home screen hands every frame to load learning; the first with
    // the core's event is learned and uploaded.
    ASSERT_TRUE(testing::runUntil(
        [&] {
          std::optional<Json> stats = nextStats();
          (void)runToEnd(learning->observe(session->account().id, stats));
          return !service().loadUploads().empty();
        },
        20'000));
    const std::vector<nlohmann::json> uploads = service().loadUploads();
    const auto body = nlohmann::ordered_json::parse(uploads[0]["body"].get<std::string>());
    EXPECT_EQ(body["ticket"], kLoadTicket);
    ASSERT_EQ(body["events"].size(), 1u) << body.dump();
    EXPECT_EQ(body["events"][0]["id"], kEventId);
    EXPECT_EQ(body["events"][0]["route"], kRouteId);
    EXPECT_EQ(testing_support::StandinService::headerOf(uploads[0], "Authorization"), "Bearer " + token.toStdString());
    // Acknowledged, and kept so: the stored row says so.
    ASSERT_TRUE(testing::runUntil(
        [&] {
          const std::optional<std::string> stored = openStore_()->getString(kLoadOutcomesKey);
          return stored && stored->find("\"ack\":true") != std::string::npos;
        },
        5'000));
    ASSERT_FALSE(runToEnd(vpn_->stop()).error);
    vpn_.reset();
  }

  // The app again, over the same preferences: the next connect carries the
  // learned load hint and the service's probe hint.
  std::unique_ptr<LoadLearning> learning = makeLearning(*session);
  RouteContainers model(*client_, learning.get(), openStore_);
  (void)runToEnd(model.setNetwork(*session, link("wifi")));
  ASSERT_FALSE(runToEnd(model.getSnapshot(*session)).value.value_or(std::nullopt));
  auto made = runToEnd(model.connect(*session, ConnectRequest{.attemptId = std::string("attempt-load-2")}));
  ASSERT_TRUE(made.value && *made.value);
  const ContainerConnection connection = **made.value;
  ASSERT_EQ(connection.profile.loadHints().size(), 1u);
  EXPECT_EQ(connection.profile.loadHints()[0]["routeId"], kRouteId);
  EXPECT_EQ(connection.profile.loadHints()[0]["networkContext"], kContext);
  ASSERT_EQ(connection.profile.loadProbeHints().size(), 1u);
  EXPECT_EQ(connection.profile.loadProbeHints()[0]["fromId"], kRouteId);
  EXPECT_EQ(connection.profile.loadProbeHints()[0]["routeId"], kRoute2);

  vpn_ = std::make_unique<DesktopAutoVpn>([token] { return token; }, AppClock::instance());
  ASSERT_FALSE(runToEnd(vpn_->start(connection.profile)).error) << "the engine takes the line";
  EXPECT_TRUE(adapterUp());
  const nlohmann::json configuration = coreConfiguration();
  ASSERT_TRUE(configuration.is_object()) << "the core's record";
  const nlohmann::json& meta = configuration["meta"];
  // The tags are those the app wrote into its own profile text.
  const nlohmann::json written = nlohmann::json::parse(connection.profile.profile())["meta"];
  EXPECT_EQ(meta["kaloLoadHints"], written["kaloLoadHints"]);
  EXPECT_EQ(meta["kaloLoadProbeHints"], written["kaloLoadProbeHints"]);
  ASSERT_TRUE(meta.contains("kaloLoadHints")) << meta.dump();
  EXPECT_EQ(meta["kaloLoadHints"][0]["route"], "r1");
  EXPECT_EQ(meta["kaloLoadHints"][0]["networkContext"], kContext);
  ASSERT_TRUE(meta.contains("kaloLoadProbeHints")) << meta.dump();
  EXPECT_EQ(meta["kaloLoadProbeHints"][0]["from"], "r1");
  EXPECT_EQ(meta["kaloLoadProbeHints"][0]["route"], "r2");
  EXPECT_EQ(meta["kaloLoadProbeHints"][0]["direction"], "down");
  ASSERT_FALSE(runToEnd(vpn_->stop()).error);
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
