// The home connects and disconnects over the real session, API client,
// route containers and connection controller: the stand-in service over
// TLS, and the fake broker in place of the privileged chain, its frames
// carrying the served profile's route revision and tags. Virtual time
// drives the home's ticks; the service and the broker run in real time.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/async/detached.h"
#include "app/core/auth/auth_api.h"
#include "app/core/auth/secure_token_store.h"
#include "app/core/device/device_info_collector.h"
#include "app/features/android_auto/connection/desktop_auto_vpn.h"
#include "platform/secure_store.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/features/android_auto/home/home_service.h"
#include "tests/app/support/fake_broker.h"
#include "tests/support/standin_service.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeLinkIo;
using testing::frameLine;
using testing::homeTrafficFrame;
using testing::intoOutcome;
using testing::Outcome;
using testing_support::StandinService;

class HomeConnection : public ::testing::Test {
 protected:
  HomeConnection() : service_({{apiHost().toStdString(), "127.0.0.52"}}) {
    setCurrentLang(AppLang::en);
    service_.enableSignIn();
    const QString folder = data_.path();
    auto preferences = [folder] { return Preferences::open(folder); };
    providers_.override(appApiClientProvider, [this](ProviderContainer& c) {
      // The client gets the session through a function it calls later, so building the client does
      // not build the session. The watch added below counts requests sent and answered, which the
      // destructor relies on.
      std::unique_ptr<ApiClient> client =
          makeAppApiClient(ServiceTunnel::instance(), AppClock::instance(),
                           [&c]() -> AuthSession& { return readAuthSession(c); }, &service_.routing(), {apiHost()});
      client->addInterceptor(watch_);
      return client;
    });
    providers_.override(secureTokenStoreProvider, [folder, preferences](ProviderContainer&) {
      return std::make_unique<AppSecureTokenStore>(platform::openSecureStore(folder.toStdString()), preferences);
    });
    providers_.override(deviceInfoCollectorProvider, [preferences](ProviderContainer&) {
      return std::make_unique<DeviceInfoCollector>(preferences, [] {
        return platform::DeviceInfo{"desk", "Linux", 0};
      });
    });
    providers_.override(authNotifierProvider, [preferences](ProviderContainer& c) {
      auto notifier = std::make_unique<AuthNotifier>(c, AppClock::instance(), preferences);
      // The notifier is built before it is handed out, so whoever reads the provider gets one that
      // has already been through build().
      notifier->build();
      return notifier;
    });
    providers_.override(loadLearningProvider, [preferences](ProviderContainer& c) {
      return std::make_unique<LoadLearning>(c.read(appApiClientProvider), nullptr, preferences, AppClock::instance());
    });
    providers_.override(adaptiveProvider, [](ProviderContainer&) {
      return std::make_unique<AdaptiveMeasurements>(std::make_unique<FakeLinkIo>());
    });
    // The machine's own link may be anything: a Wi-Fi link of the test's.
    providers_.override(containerNetworkReaderProvider, [](ProviderContainer&) {
      return std::make_unique<ContainerNetworkReader>(std::make_unique<FakeLinkIo>());
    });
    // The token is looked up at each call, not when the controller is made, so a controller built
    // before sign-in still finds the later session. Without an authenticated state the call throws
    // instead of giving an empty token.
    providers_.override(autoVpnProvider, [this](ProviderContainer& c) {
      ProviderContainer* providers = &c;
      auto token = [providers] {
        const AuthState& state = providers->read(authNotifierProvider).state();
        if (const auto* auth = std::get_if<AuthAuthenticated>(&state)) return auth->accessToken();
        throw AutoVpnStateError("No active session");
      };
      return std::make_unique<DesktopAutoVpn>(std::move(token), AppClock::instance(), [this] { return startBroker(); });
    });
    testing::serveHome(service_, expiry());
  }
  // The home goes first, so that it starts nothing new while the rest is taken down. The container
  // is ended, and cancelled work finished, while its objects still exist; only then is it
  // destroyed. From owned_.reset() on, providers_ refers to a dead object and must not be used.
  ~HomeConnection() override {
    home_.reset();
    // Requests still under way (a failure report) end before their client.
    testing::runUntil([this] { return watch_->answered == watch_->sent.size(); }, 10'000);
    providers_.end();
    finishCancelledWork();
    owned_.reset();  // the controller closes its broker's input
    // No broker process outlives the test.
    const auto allGone = [this] {
      // Objects given to deleteLater() wait for a deferred-delete event, so it is delivered by
      // hand here. A destroyed process turns its QPointer null, and with no brokers at all the
      // condition holds at once.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return std::all_of(brokers_.begin(), brokers_.end(), [](const QPointer<QProcess>& p) { return !p; });
    };
    if (!testing::runUntil(allGone, 10'000)) {
      for (const QPointer<QProcess>& process : brokers_) {
        if (process) process->kill();
      }
      testing::runUntil(allGone, 10'000);
    }
    // The language is global to the process, so it is put back for the tests that follow.
    setCurrentLang(AppLang::ru);
  }

  // Twenty days after the virtual clock's start, in seconds: 1'700'000'000 + 1'728'000 =
  // 1'701'728'000. The steps of signing in use up a little of that, so fewer than 20 full days
  // remain and the term reads 19 days.
  std::int64_t expiry() const { return 1'700'000'000 + 20 * 86'400; }

  // Notes the process before its ownership passes to the caller. The list holds only QPointers, so
  // it keeps no process alive, and it stays empty when no broker was started.
  QCoro::Task<std::unique_ptr<QProcess>> startBroker() {
    QCoro::Task<std::unique_ptr<QProcess>> starting = testing::startFakeBroker(record_.fileName(), script_);
    std::unique_ptr<QProcess> process = co_await std::move(starting);
    brokers_.push_back(process.get());
    co_return process;
  }

  // Signs in by e-mail with the code the service issued.
  void signIn() {
    // The code can be read from the service only once this request has ended, because the service
    // issues it while answering. The challenge's id then ties the code to this request.
    Outcome<LoginChallenge> challenge =
        drive(providers_.read(authApiProvider).requestLoginCode(LoginMethod::email, QStringLiteral("home@kalo.test")));
    ASSERT_TRUE(challenge.value);
    const QString code = QString::fromStdString(service_.latestCode());
    ASSERT_FALSE(
        drive(providers_.read(authNotifierProvider).verifyLoginCode(LoginMethod::email, challenge.value->id, code))
            .error);
    ASSERT_TRUE(std::holds_alternative<AuthAuthenticated>(providers_.read(authNotifierProvider).state()));
  }
  // Needs a finished signIn(): std::get throws if the state is not authenticated. The frame
  // signalled after construction is the home's first. The reference is good until home_ is reset
  // or replaced.
  AutoHomeState& showHome() {
    home_ = std::make_unique<AutoHomeState>(
        providers_, std::get<AuthAuthenticated>(providers_.read(authNotifierProvider).state()).account().id,
        AutoHomeOptions{.lifecycle = &lifecycle_, .tray = &tray_, .preferences = [this] {
                          return Preferences::open(data_.path());
                        }});
    lifecycle_.frameSwapped();
    return *home_;
  }

  // Lets 10 ms of real time pass on the event loop, and as much virtual
  // time: the service and the broker answer in real time.
  void step() {
    // The clock moves after the loop has run, so answers that arrived in these 10 ms are handled
    // before the virtual timers fire.
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
    clock_.clock_.advance(10ms);
  }
  // Runs `task` to its end, within 20 s.
  template <class T>
  Outcome<T> drive(QCoro::Task<T> task) {
    // The slot is shared between this call and the coroutine, so it stays valid for whichever ends
    // last. A task still running after 2'000 steps of 10 ms comes back as an error, so the test
    // fails instead of hanging.
    auto outcome = std::make_shared<std::optional<Outcome<T>>>();
    QCoro::Task<> running = intoOutcome(std::move(task), outcome);
    for (int i = 0; i < 2'000 && !*outcome; ++i) step();
    if (!*outcome) return Outcome<T>{std::nullopt, std::make_exception_ptr(std::runtime_error("did not end"))};
    return std::move(**outcome);
  }
  // Steps until `condition` holds, within 20 s.
  bool until(const std::function<bool()>& condition) {
    // The condition is tested before the first step, so one that already holds costs no time. It
    // is called again for the result, so it must not change anything.
    for (int i = 0; i < 2'000 && !condition(); ++i) step();
    return condition();
  }
  // Each stage is a record under its own key. The list follows the order of keys(), and the
  // connect test compares it in that order.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    std::shared_ptr<Preferences> preferences = Preferences::open(data_.path());
    for (const std::string& key : preferences->keys()) {
      if (key.starts_with("brio_attempt_")) out.push_back(decodeJson(*preferences->getString(key))->at("stage"));
    }
    return out;
  }
  // The broker writes this file from its own process, so it may be empty or incomplete when read.
  // Both cases give an empty object, whose missing "lines" has size 0, so a wait on it just goes
  // on.
  Json brokerRecord() {
    QFile file(record_.fileName());
    if (!file.open(QIODevice::ReadOnly)) return Json::object();
    return decodeJson(file.readAll().toStdString()).value_or(Json::object());
  }
  std::vector<Json> requestsTo(const std::string& path) {
    std::vector<Json> out;
    for (const auto& record : service_.requests()) {
      if (record["path"] == path) out.push_back(record);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The watch needs the clock, go_ needs
  // the folder's path, and providers_ needs owned_, so these must stay below what they use.
  testing::InstalledClock clock_;
  StandinService service_;
  // Every request of the app's client as it goes out, and each answer.
  std::shared_ptr<testing::RequestWatch> watch_ = std::make_shared<testing::RequestWatch>(clock_.clock_);
  QTemporaryDir data_;
  // A QTemporaryFile has no name until it is opened, so each test opens it before a broker could
  // be given its path.
  QTemporaryFile record_;
  // Nothing exists at this path until a test creates the file, which releases a script waiting for
  // it.
  QString go_ = data_.filePath(QStringLiteral("go"));
  Json script_ = Json::array();
  std::vector<QPointer<QProcess>> brokers_;
  WindowLifecycle lifecycle_{nullptr};
  DesktopTray tray_;
  std::unique_ptr<ProviderContainer> owned_ = std::make_unique<ProviderContainer>();
  ProviderContainer& providers_ = *owned_;
  std::unique_ptr<AutoHomeState> home_;
};

TEST_F(HomeConnection, ASignedInHomeConnectsOverAContainerShowsTheRouteAndDisconnects) {
  ASSERT_TRUE(record_.open());
  // The broker reads the connect line, reports the connection with a first traffic frame, then
  // holds the second frame back until the go file appears. The figure rises from 40'000 to 400'000
  // between the frames. It then stays up until its input closes.
  script_ = Json::array(
      {Json{{"read", 1}},
       Json{{"write", frameLine(Json{{"state", "connected"}}) + frameLine(homeTrafficFrame("home-e2e", 40'000))}},
       Json{{"waitFor", go_.toStdString()}}, Json{{"write", frameLine(homeTrafficFrame("home-e2e", 400'000))}},
       Json{{"untilEof", true}}});
  signIn();
  AutoHomeState& home = showHome();
  ASSERT_TRUE(until([&] { return home.termLabel().startsWith("Subscription: 19 days"); }))
      << home.termLabel().toStdString();
  EXPECT_EQ(home.status(), AutoStatus::disconnected);

  ASSERT_FALSE(drive(home.toggle()).error);
  EXPECT_EQ(home.status(), AutoStatus::connected);
  ASSERT_TRUE(home.connection());
  EXPECT_EQ(home.connection()->ticket, "ticket-home");
  ASSERT_TRUE(home.attemptId());
  const std::vector<Json> connects = requestsTo("/v1/subscription/auto/container/connect");
  ASSERT_EQ(connects.size(), 1u);
  // The id the home shows must be the one sent to the service, so both sides describe the same
  // attempt.
  EXPECT_EQ(Json::parse(connects[0]["body"].get<std::string>())["attemptId"], *home.attemptId());
  ASSERT_TRUE(until([&] { return brokerRecord()["lines"].size() == 1; }));
  EXPECT_EQ(Json::parse(brokerRecord()["lines"][0].get<std::string>())["containerTicket"], "ticket-home");

  // The ticks read the first frame, then the second: the route carried it.
  ASSERT_TRUE(until([&] { return !home.traffic()->points.empty(); }));
  EXPECT_FALSE(home.traffic()->route) << "one frame shows no route yet";
  // Opening for writing creates the file, and the broker sends its second frame. The check above
  // cannot race with that frame, since it runs before the file exists.
  QFile(go_).open(QIODevice::WriteOnly);
  ASSERT_TRUE(until([&] { return home.traffic()->route.has_value(); }));
  EXPECT_EQ(home.traffic()->activeTag, "t1");
  EXPECT_EQ(home.traffic()->route->country, "DE");
  EXPECT_EQ(home.traffic()->route->technology, "VLESS");

  ASSERT_FALSE(drive(home.toggle()).error);
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  // Read once, without waiting: by the time the toggle has ended, the broker must already have
  // seen its input close.
  EXPECT_EQ(brokerRecord()["eof"], true);
  EXPECT_EQ(stages(),
            (std::vector<std::string>{"begin", "profile_requested", "profile_remote", "engine_started", "stopped"}));
}

TEST_F(HomeConnection, AnInactiveSubscriptionStopsTheConnectAndSaysSoInTheTerm) {
  ASSERT_TRUE(record_.open());
  // The 403 is set before sign-in, so it is in place whenever the home first asks for a container.
  service_.rule({{"path", "/v1/subscription/auto/container"}, {"status", 403}, {"body", R"({"detail":"inactive"})"}});
  signIn();
  AutoHomeState& home = showHome();
  ASSERT_TRUE(until([&] { return home.status() == AutoStatus::disconnected; }));
  ASSERT_FALSE(drive(home.toggle()).error);
  // The refusal is handled inside the home: toggle() ends without an error, and the term tells the
  // user instead of a failure line.
  EXPECT_FALSE(home.failure());
  EXPECT_EQ(home.termLabel(), "Subscription inactive");
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_TRUE(brokers_.empty()) << "no broker was started";
}

TEST_F(HomeConnection, AnEngineErrorFrameShowsItsCodeAndReportsIt) {
  ASSERT_TRUE(record_.open());
  // The broker accepts the connect line and answers with an error instead of "connected". Its
  // reason "core_start" must come out as the code "engine_core_start", both in the line shown and
  // in the report.
  script_ =
      Json::array({Json{{"read", 1}}, Json{{"write", frameLine(Json{{"state", "error"}, {"reason", "core_start"}})}},
                   Json{{"untilEof", true}}});
  signIn();
  AutoHomeState& home = showHome();
  ASSERT_TRUE(until([&] { return home.status() == AutoStatus::disconnected; }));
  ASSERT_FALSE(drive(home.toggle()).error);
  ASSERT_TRUE(home.failure());
  EXPECT_TRUE(home.failure()->message().endsWith("(code: engine_core_start)"))
      << home.failure()->message().toStdString();
  EXPECT_TRUE(home.failure()->retry);
  // The report may still be on its way when toggle() ends, so it is waited for.
  ASSERT_TRUE(until([&] { return !requestsTo("/v1/app/vpn-failure").empty(); }));
  const Json report = Json::parse(requestsTo("/v1/app/vpn-failure")[0]["body"].get<std::string>());
  EXPECT_EQ(report["code"], "engine_core_start");
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
}

}  // namespace
}  // namespace kalo::app
