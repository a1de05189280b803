#pragma once

// The home screen in the running app: the real root view, providers and
// gate in this process, offscreen, against the stand-in service over real
// TLS (a new data folder), with the connection controller given the
// scripted fake broker in place of the privileged chain; animations off,
// links caught by the test's launcher.
#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/storage/preferences.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/android_auto/connection/desktop_auto_vpn.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/features/android_auto/home/home_service.h"
#include "tests/app/support/fake_broker.h"
#include "tests/app/support/running_app.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/waits.h"
#include "tests/support/standin_service.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryFile>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace kalo::app::testing {

using testing_support::StandinService;

inline bool waitLong(const std::function<bool()>& condition) { return runUntil(condition, 15000); }

// Holds the app's container connect requests while closed.
class ConnectHold final : public Interceptor {
 public:
  QCoro::Task<ApiRequest> onRequest(ApiRequest request) override {
    if (request.url.path() == QLatin1String(kConnectPath) && gate_) {
      ++held;
      std::shared_ptr<Completion> gate = gate_;
      co_await *gate;
    }
    co_return request;
  }
  void close() { gate_ = std::make_shared<Completion>(); }
  void open() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->finish();
  }
  int held = 0;

 private:
  std::shared_ptr<Completion> gate_;
};

class HomeScreen : public ::testing::Test {
 public:
  using Json = nlohmann::json;

 protected:
  // The stand-in plays the API host and `moreHosts`.
  explicit HomeScreen(std::vector<StandinService::Host> moreHosts = {}) : service_(withApiHost(std::move(moreHosts))) {
    const char* before = std::getenv("XDG_DATA_HOME");
    previousData_ = before != nullptr ? before : "";
    ::setenv("XDG_DATA_HOME", data_.path().toLocal8Bit().constData(), 1);
    service_.enableSignIn();
    // Twenty days and a little from now: the app runs on the real clock.
    serveHome(service_, QDateTime::currentSecsSinceEpoch() + 20 * 86'400 + 600);
    setCurrentLang(AppLang::en);
    ReducedMotion::instance().set(true);
    previousLauncher_ = setLinkLauncher([this](QUrl link) -> QCoro::Task<bool> {
      opened_.push_back(link);
      co_return true;
    });
    EXPECT_TRUE(record_.open());
  }
  ~HomeScreen() override {
    setLinkLauncher(previousLauncher_);
    ReducedMotion::instance().set(false);
    ::setenv("XDG_DATA_HOME", previousData_.c_str(), 1);
    setCurrentLang(AppLang::ru);
    for (const QPointer<QProcess>& process : brokers_) {
      if (process) process->kill();
    }
  }

  static std::vector<StandinService::Host> withApiHost(std::vector<StandinService::Host> hosts) {
    hosts.insert(hosts.begin(), StandinService::Host{apiHost().toStdString(), "127.0.0.53"});
    return hosts;
  }

  // The app's providers as the test gives them: the controller starts the
  // fake broker once the test lets it, and the route containers see a
  // fixed Wi‑Fi link (its reads wait while `holdLink_` is set, until the
  // test opens the link's gate).
  std::function<void(ProviderContainer&)> customise() {
    return [this](ProviderContainer& providers) {
      providers.override(containerNetworkReaderProvider, [this](ProviderContainer&) {
        auto io = std::make_unique<FakeLinkIo>();
        if (holdLink_) io->gate.close();
        link_ = io.get();
        return std::make_unique<ContainerNetworkReader>(std::move(io));
      });
      providers.override(autoVpnProvider, [this](ProviderContainer& c) {
        ProviderContainer* all = &c;
        auto token = [all] {
          const AuthState& state = all->read(authNotifierProvider).state();
          if (const auto* auth = std::get_if<AuthAuthenticated>(&state)) return auth->accessToken();
          throw AutoVpnStateError("No active session");
        };
        return std::make_unique<DesktopAutoVpn>(std::move(token), AppClock::instance(),
                                                [this] { return startBroker(); });
      });
    };
  }

  QCoro::Task<std::unique_ptr<QProcess>> startBroker() {
    ++brokerStarts_;
    if (brokerGate_) {
      std::shared_ptr<Completion> gate = brokerGate_;
      co_await *gate;
    }
    QCoro::Task<std::unique_ptr<QProcess>> starting = startFakeBroker(record_.fileName(), script_);
    std::unique_ptr<QProcess> process = co_await std::move(starting);
    brokers_.push_back(process.get());
    co_return process;
  }

  // The app against the stand-in service, its client holding connect
  // requests on demand.
  std::unique_ptr<RunningApp> startApp() {
    return std::make_unique<RunningApp>(service_, customise(), std::vector<std::shared_ptr<Interceptor>>{hold_});
  }

  // The engine's frames after a connect: "connected", then a traffic frame
  // every 400 ms for two minutes (the script travels as one argument, which
  // holds at most 128 KiB), the route carrying more each time, until the
  // connection ends; with `release`, the broker then waits for that file before it
  // exits, so the disconnect can be watched.
  static Json connectedScript(const QString& release = QString()) {
    Json frames = Json::array();
    for (int i = 1; i <= 300; ++i) frames.push_back(frameLine(homeTrafficFrame("home-screen", 40'000LL * i)));
    Json script = Json::array({Json{{"read", 1}}, Json{{"write", frameLine(Json{{"state", "connected"}})}},
                               Json{{"stream", frames}, {"everyMs", 400}}});
    if (!release.isEmpty()) script.push_back(Json{{"waitFor", release.toStdString()}});
    return script;
  }

  // Signs a new user in by Telegram ID through the sign-in screen.
  void signIn(RunningApp& app) {
    ASSERT_TRUE(waitLong([&] { return app.shows("acceptPrivacy"); }));
    app.click("acceptPrivacy");
    ASSERT_TRUE(waitLong([&] { return app.shows("loginField") && app.item("mainButton")->isEnabled(); }));
    app.type("loginField", "123456789");
    ASSERT_TRUE(waitLong([&] { return app.shows("codeField") && app.item("codeField")->isEnabled(); }));
    app.type("codeField", QString::fromStdString(service_.latestCode()));
    ASSERT_TRUE(waitLong([&] { return app.shows("homeNormal") && status(app) == "VPN is off"; }))
        << "screen " << int(app.gate().screen()) << ", status \"" << status(app).toStdString() << "\"";
  }

  // The text of the status line on screen.
  static QString status(RunningApp& app) {
    QQuickItem* text = app.item("statusText");
    return text != nullptr ? text->property("text").toString() : QString();
  }
  static QString shownText(RunningApp& app, const char* name) {
    QQuickItem* item = app.item(name);
    return item != nullptr && item->isVisible() ? item->property("text").toString() : QString();
  }

  // A picture of the window in each language, switched through its flags.
  void shootInEveryLanguage(RunningApp& app, const QString& step) {
    app.inEveryLanguage([&](AppLang lang) { shoot(app, step + "-" + langCode(lang)); });
  }
  // A picture of the window, checked as RunningApp::shoot checks it and
  // unlike every earlier one.
  void shoot(RunningApp& app, const QString& name) {
    const QImage image = app.shoot("home-" + name);
    for (const auto& [earlier, picture] : pictures_) {
      EXPECT_NE(picture, image) << name.toStdString() << " looks like " << earlier.toStdString();
    }
    pictures_[name] = image;
  }

  QTemporaryDir data_;
  std::string previousData_;
  StandinService service_;
  std::shared_ptr<ConnectHold> hold_ = std::make_shared<ConnectHold>();
  bool holdLink_ = false;
  FakeLinkIo* link_ = nullptr;  // the running app's, while it runs
  std::shared_ptr<Completion> brokerGate_;
  int brokerStarts_ = 0;
  QTemporaryFile record_;
  Json script_ = Json::array();
  std::vector<QPointer<QProcess>> brokers_;
  std::vector<QUrl> opened_;
  LinkOpener previousLauncher_;
  std::map<QString, QImage> pictures_;
};

}  // namespace kalo::app::testing
