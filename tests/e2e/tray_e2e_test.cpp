// A new user's path with the real tray: the host window and the app in
// this process on a virtual X display, Qt's tray icon on a private bus
// read and clicked by the stand-in tray host, the stand-in service over
// TLS and the scripted fake broker in place of the privileged chain. The
// bus, the display and the tray host come before the QApplication, as Qt
// asks once per process whether a tray host is there; without Xvfb or
// dbus-daemon the test skips and says why.
#include "app/core/i18n/app_lang.h"
#include "app/core/shell/shell_plugins.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "host/host_window.h"
#include "host/single_instance.h"
#include "testing/private-bus/private_bus.h"
#include "testing/tray-host/tray_host.h"
#include "tests/app/features/android_auto/home/home_screen_fixture.h"
#include "tests/app/support/quiet_measurements.h"
#include "tests/app/support/window_driver.h"
#include "tests/support/virtual_display.h"

#include <QApplication>
#include <QMenu>
#include <QQuickStyle>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <fstream>

namespace kalo::app::testing {
namespace {

using nlohmann::json;
using testing_support::PrivateBus;
using testing_support::TrayHost;
using testing_support::VirtualDisplay;

struct Equipment {
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<TrayHost> host;
  std::string skip;    // the test cannot run here
  std::string broken;  // equipment that is there did not start
  QString runtime;     // the process's runtime folder
};
Equipment* equipment = nullptr;

// The labels of a menu as the tray host read it, separators as "-".
std::vector<std::string> labels(const json& menu) {
  std::vector<std::string> out;
  for (const json& item : menu.value("items", json::array())) {
    out.push_back(item.value("type", "") == "separator" ? "-" : item.value("label", ""));
  }
  return out;
}

// Characters of `text` that no font can draw in `font`.
QString undrawable(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QString missing;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 glyph : run.glyphIndexes()) {
      if (glyph == 0) missing += QStringLiteral("?");
    }
  }
  return missing;
}

class TrayEndToEnd : public HomeScreen {
 protected:
  void SetUp() override {
    if (!equipment->skip.empty()) GTEST_SKIP() << equipment->skip;
    ASSERT_TRUE(equipment->broken.empty()) << equipment->broken;
  }

  TrayHost& host() { return *equipment->host; }
  json menu() { return host().ask({{"do", "menu"}}); }
  // Clicks the tray menu's item labelled `label`.
  void clickMenu(const std::string& label) {
    const json read = menu();
    for (const json& item : read.value("items", json::array())) {
      if (item.value("label", "") == label) {
        const json answer = host().ask({{"do", "click"}, {"id", item["id"]}});
        ASSERT_FALSE(answer.contains("error")) << answer;
        return;
      }
    }
    FAIL() << "no item " << label << " in " << read;
  }
  bool menuStarts(const std::string& label) {
    const std::vector<std::string> shown = labels(menu());
    return !shown.empty() && shown.front() == label;
  }

  QString text(const char* name) {
    QQuickItem* found = app_.item(name);
    return found != nullptr && found->isVisible() ? found->property("text").toString() : QString();
  }

  // The app's providers as the test gives them: the stand-in service as
  // its API, quiet measurements, the fake broker.
  std::function<void(ProviderContainer&)> providers() {
    return [this](ProviderContainer& container) {
      quietMeasurements(container);
      container.override(appApiClientProvider, [this](ProviderContainer& c) {
        return makeAppApiClient(ServiceTunnel::instance(), AppClock::instance(),
                                [&c]() -> AuthSession& { return readAuthSession(c); }, &service_.routing(),
                                {apiHost()});
      });
      customise()(container);
    };
  }

  // A picture of the tray's menu as the tray made it, in `name`.png.
  void shootMenu(const QString& name) {
    auto* tray = dynamic_cast<host::QtTrayPlugin*>(ShellRegistry::instance().tray);
    ASSERT_NE(tray, nullptr);
    QMenu* shown = tray->menu();
    shown->ensurePolished();
    shown->adjustSize();
    const QPixmap picture = shown->grab();
    ASSERT_FALSE(picture.isNull());
    const QString folder = QDir(KALO_SCREENSHOT_DIR).absolutePath();
    QDir().mkpath(folder);
    EXPECT_TRUE(picture.save(folder + "/tray-" + name + ".png"));
    EXPECT_GT(inkShare(picture.toImage()), 0.01) << name.toStdString();
    for (QAction* action : shown->actions()) {
      EXPECT_EQ(undrawable(action->text(), shown->font()), QString())
          << name.toStdString() << ": " << action->text().toStdString();
    }
  }
  // The fake broker's record: whether its input has ended.
  bool brokerInputEnded() {
    std::ifstream file(record_.fileName().toStdString());
    const json record = json::parse(file, nullptr, false);
    return record.is_object() && record.value("eof", false);
  }

  app::ExitRequests exits_{[] {}};
  app::VirtualClock wakeClock_;  // the route wake's quiet period alone
  std::unique_ptr<host::HostWindow> window_;
  WindowDriver app_;
};

TEST_F(TrayEndToEnd, ANewUserDrivesTheConnectionFromTheTrayAndQuitsThroughIt) {
  script_ = connectedScript();
  window_ = std::make_unique<host::HostWindow>(
      host::EngineSettings{qmlViewUrl(QStringLiteral("Main")), {}, providers()}, exits_, wakeClock_);
  std::optional<int> exitCode;
  bool inputEndedFirst = false;
  window_->setQuit([&](int code) {
    inputEndedFirst = brokerInputEnded();
    exitCode = code;
  });
  ASSERT_TRUE(window_->createNativeWindow(host::kWindowTitle, host::kWindowOrigin, host::kWindowSize));
  app_.drive(window_.get());
  EXPECT_FALSE(window_->isVisible()) << "shown before the root view is in";
  window_->setQuitWhenClosed(true);
  // The host gives the app the desktop's link launcher: the test's own
  // goes in its place, and fails, for the link snack.
  setLinkLauncher([this](QUrl link) -> QCoro::Task<bool> {
    opened_.push_back(link);
    co_return false;
  });
  // This process is the first copy: it holds the lock and listens.
  host::SingleInstance instance(equipment->runtime);
  ASSERT_EQ(instance.acquire(), host::SingleInstance::Outcome::first) << instance.error().toStdString();
  ASSERT_TRUE(instance.listen([this] { window_->showFromSecondCopy(); }));
  ASSERT_TRUE(waitLong([&] { return window_->isVisible() && app_.shows("acceptPrivacy"); }));
  EXPECT_EQ(window_->size(), host::kWindowSize);
  EXPECT_EQ(window_->position(), host::kWindowOrigin);
  EXPECT_EQ(window_->title(), "Kalo Brio");

  // The tray is up, signed out: "Sign in required", in each language.
  ASSERT_TRUE(DesktopTray::instance().ready());
  const json items = host().ask({{"do", "wait-item"}, {"ms", 10000}});
  ASSERT_FALSE(items.contains("error")) << items;
  EXPECT_EQ(labels(menu()),
            (std::vector<std::string>{"Sign in required", "Minimize to tray", "Open app", "-", "Quit"}));
  EXPECT_EQ(menu().value("tooltip", ""), "Kalo Brio · Sign in required");
  for (AppLang lang : kAppLangs) {
    app_.click(("flag_" + langCode(lang).toStdString()).c_str());
    settle(10);
    shootMenu("signed-out-" + langCode(lang));
  }
  app_.click("flag_en");

  // Signed in: the home reports the status to the tray.
  app_.click("acceptPrivacy");
  ASSERT_TRUE(waitLong([&] { return app_.shows("loginField") && app_.item("mainButton")->isEnabled(); }));
  // E-mail sign-in is offered once the service has said so.
  ASSERT_TRUE(waitLong([&] { return text("hint").contains("email"); })) << text("hint").toStdString();
  app_.type("loginField", "new@kalo.test");
  ASSERT_TRUE(waitLong([&] { return app_.shows("codeField") && app_.item("codeField")->isEnabled(); }));
  app_.type("codeField", QString::fromStdString(service_.latestCode()));
  ASSERT_TRUE(waitLong([&] { return text("statusText") == "VPN is off" && menuStarts("Disconnected"); }))
      << labels(menu()).front();
  EXPECT_EQ(labels(menu()),
            (std::vector<std::string>{"Disconnected", "Connect", "Minimize to tray", "Open app", "-", "Quit"}));

  // "Connect" in the tray connects.
  clickMenu("Connect");
  ASSERT_TRUE(waitLong([&] { return text("statusText") == "VPN is on" && menuStarts("Connected"); }));
  EXPECT_EQ(menu().value("tooltip", ""), "Kalo Brio · Connected");

  // Closing hides the window; a second start shows it again and ends.
  window_->close();
  ASSERT_TRUE(waitLong([&] { return !window_->isVisible(); }));
  QProcess second;
  second.start(KALO_HOST_PATH, {});
  ASSERT_TRUE(waitLong([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  ASSERT_TRUE(waitLong([&] { return window_->isVisible(); }));

  // Minimising hides it; "Open app" brings it back.
  window_->showMinimized();
  ASSERT_TRUE(waitLong([&] { return !window_->isVisible(); }));
  clickMenu("Open app");
  ASSERT_TRUE(waitLong([&] { return window_->isVisible(); }));
  EXPECT_FALSE(window_->windowStates() & Qt::WindowMinimized);

  // A change of language rewords the menu; pictures of it connected.
  const std::map<AppLang, std::vector<std::string>> connected = {
      {AppLang::en, {"Connected", "Disconnect", "Minimize to tray", "Open app", "-", "Quit"}},
      {AppLang::ru, {"Подключено", "Отключить", "Сворачивать в трей", "Открыть приложение", "-", "Завершить работу"}},
      {AppLang::zh, {"已连接", "断开", "最小化到系统托盘", "打开应用", "-", "退出"}}};
  for (const auto& [lang, expected] : connected) {
    app_.click(("flag_" + langCode(lang).toStdString()).c_str());
    ASSERT_TRUE(waitLong([&] { return labels(menu()) == expected; })) << labels(menu()).front();
    shootMenu("connected-" + langCode(lang));
  }
  app_.click("flag_en");

  // A link that does not open: the snack says so, in each language.
  for (AppLang lang : kAppLangs) {
    app_.click(("flag_" + langCode(lang).toStdString()).c_str());
    const QString words = lang == AppLang::ru ? QStringLiteral("Не удалось открыть ссылку: https://")
                          : lang == AppLang::zh ? QStringLiteral("无法打开链接：https://")
                                                : QStringLiteral("Couldn't open the link: https://");
    app_.click("renewButton");
    ASSERT_TRUE(waitLong([&] { return text("snackText").startsWith(words) && text("snackText").endsWith("/panel"); }))
        << text("snackText").toStdString();
    app_.shoot("tray-link-snack-" + langCode(lang));
  }
  app_.click("flag_en");

  // A burst of route changes wakes the app once, through the host's
  // messenger, 400 ms after the last.
  std::vector<QByteArray> wakes;
  Messenger::instance().setHandler(QString::fromLatin1(kDesktopWakeChannel),
                                   [&wakes](const QByteArray& message) { wakes.push_back(message); });
  for (int i = 0; i < 3; ++i) {
    window_->routeWake().changed();
    wakeClock_.advance(std::chrono::milliseconds(100));
  }
  wakeClock_.advance(std::chrono::milliseconds(299));
  EXPECT_TRUE(wakes.empty());
  wakeClock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(wakes, std::vector<QByteArray>{host::routeChangedMessage()});

  // "Quit" while connected: the connection stops before the window goes.
  clickMenu("Quit");
  ASSERT_TRUE(waitLong([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 0);
  EXPECT_TRUE(inputEndedFirst) << "the window went before the broker's input ended";
  EXPECT_TRUE(window_->destroyed());
  // The engine goes with the window: a change then wakes nobody.
  window_->routeWake().changed();
  window_.reset();
  wakeClock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(wakes.size(), 1u);
}

TEST(TrayPlugin, AnIconThatDoesNotLoadIsRefusedWhileTheTrayHostIsThere) {
  if (!equipment->skip.empty()) GTEST_SKIP() << equipment->skip;
  ASSERT_TRUE(equipment->broken.empty()) << equipment->broken;
  QTemporaryDir folder;
  QFile broken(folder.filePath("tray.ico"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not a picture");
  broken.close();
  host::QtTrayPlugin tray;
  EXPECT_THROW(tray.setIcon(folder.filePath("missing.ico")), std::runtime_error);
  EXPECT_THROW(tray.setIcon(broken.fileName()), std::runtime_error);
  EXPECT_NO_THROW(tray.setIcon(QStringLiteral(":/assets/images/tray.ico")));
}

}  // namespace
}  // namespace kalo::app::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace kalo;
  QTemporaryDir runtime, data;
  app::testing::Equipment equipment;
  app::testing::equipment = &equipment;
  // Nothing of the desktop this runs on: Qt's generic theme, private
  // folders, never the user's session bus.
  qunsetenv("QT_QPA_PLATFORMTHEME");
  qunsetenv("XDG_CURRENT_DESKTOP");
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
  qputenv("QT_QUICK_BACKEND", "software");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime.filePath("no-bus").toLocal8Bit());
  equipment.runtime = runtime.path();
  equipment.bus = std::make_unique<testing_support::PrivateBus>();
  equipment.display = std::make_unique<testing_support::VirtualDisplay>();
  if (equipment.bus->missing()) {
    equipment.skip = equipment.bus->error().toStdString();
  } else if (equipment.display->missing) {
    equipment.skip = equipment.display->failure.toStdString();
  } else if (!equipment.bus->running()) {
    equipment.broken = equipment.bus->error().toStdString();
  } else if (equipment.display->name.isEmpty()) {
    equipment.broken = equipment.display->failure.toStdString();
  } else {
    qputenv("DBUS_SESSION_BUS_ADDRESS", equipment.bus->address().toUtf8());
    qputenv("DISPLAY", equipment.display->name.toLocal8Bit());
    equipment.host = std::make_unique<testing_support::TrayHost>(equipment.bus->address());
    if (!equipment.host->ready()) equipment.broken = equipment.host->failure();
  }
  qputenv("QT_QPA_PLATFORM", equipment.skip.empty() && equipment.broken.empty() ? "xcb" : "offscreen");
  int result = 0;
  {
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    result = RUN_ALL_TESTS();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  equipment.host.reset();
  equipment.display.reset();
  equipment.bus.reset();
  return result;
}
