// The tray host and the private bus with Qt's own tray icon, and the main
// of these tests. Qt decides once per process, as the QApplication comes
// up, whether a tray host is there, so before the application object is
// made this main starts a private bus (DBUS_SESSION_BUS_ADDRESS), a virtual
// X display (QT_QPA_PLATFORM=xcb) and the tray host. Without Xvfb or
// dbus-daemon the tray tests skip and the application runs offscreen.
#include "testing/tray-host/tray_host.h"
#include "testing/private-bus/private_bus.h"
#include "tests/support/virtual_display.h"
#include "tests/testing/run_until.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kalo::testing_support {
namespace {

using nlohmann::json;

// What every test of this program shares; made once the tests run.
class Equipment : public ::testing::Environment {
 public:
  Equipment(int& argc, char** argv) : argc_(argc), argv_(argv) {}

  // Fills `skip` when a needed program is not installed and `broken` when one is installed but did
  // not come up; the fixture turns the first into a skip and the second into a failure. The
  // application object is made in either case.
  void SetUp() override {
    // Nothing of the desktop this runs on: Qt's generic theme, a private
    // runtime folder, never the user's session bus.
    qunsetenv("QT_QPA_PLATFORMTHEME");
    qunsetenv("XDG_CURRENT_DESKTOP");
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    // No socket exists at this path in the fresh folder, so a connection to the session bus fails
    // instead of reaching the desktop's. It stays in force unless the private bus and the display
    // are both up.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_.filePath("no-bus").toLocal8Bit());
    bus = std::make_unique<PrivateBus>();
    display = std::make_unique<VirtualDisplay>();
    // Both missing() checks come before the checks for a failed start, because a program that is
    // not installed has not started either and would otherwise count as broken. When both programs
    // are absent, the bus's reason is the one reported.
    if (bus->missing()) {
      skip = bus->error().toStdString();
    } else if (display->missing) {
      skip = display->failure.toStdString();
    } else if (!bus->running()) {
      broken = bus->error().toStdString();
    } else if (display->name.isEmpty()) {
      broken = display->failure.toStdString();
    } else {
      qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());
      qputenv("DISPLAY", display->name.toLocal8Bit());
      host = std::make_unique<TrayHost>(bus->address());
      if (!host->ready()) broken = host->failure();
    }
    // A tray host that did not get ready also sets `broken`, so xcb is chosen only with the bus,
    // the display and the host all up.
    qputenv("QT_QPA_PLATFORM", skip.empty() && broken.empty() ? "xcb" : "offscreen");
    application = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setApplicationName(QStringLiteral("tray-test"));
  }

  void TearDown() override {
    // Users go before what they use: the application holds connections to the display and the bus,
    // and the host one to the bus. An xcb application whose X server goes first would be ended by
    // the lost connection.
    application.reset();
    host.reset();
    display.reset();
    bus.reset();
  }

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<VirtualDisplay> display;
  std::unique_ptr<TrayHost> host;
  std::unique_ptr<QApplication> application;
  std::string skip;    // the tray tests cannot run here
  std::string broken;  // equipment that is there did not start

 private:
  // A reference, because QApplication itself keeps a reference to argc, which must stay valid as
  // long as the application object. It leads to main's own parameter.
  int& argc_;
  char** argv_;
  QTemporaryDir runtime_;
};

// Set by main before the tests run and owned by GoogleTest once it is registered there, so nothing
// here deletes it.
Equipment* equipment = nullptr;

// Gives each test its own menu and icon in this process, while the bus, display and tray host are
// shared by all of them. A test acts on the Qt objects and looks at the result through the host's
// JSON answers, or sends the host a request and looks at the signals that reach the Qt objects.
class TrayOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!equipment->skip.empty()) GTEST_SKIP() << equipment->skip;
    ASSERT_TRUE(equipment->broken.empty()) << equipment->broken;
  }

  // The icon of every test is gone with it, from the host's list too, so
  // that the next test's icon is the first item.
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped or failed, and then equipment->host may
    // be null, so host() must not be used.
    if (IsSkipped() || !equipment->broken.empty()) return;
    // The icon goes before its menu, since setContextMenu() takes no ownership and leaves the icon
    // pointing at it. The host learns of the removal over the bus, hence the wait that keeps
    // asking until its list is empty.
    icon_.reset();
    menu_.reset();
    EXPECT_TRUE(runUntil(
        [&] {
          return host().ask({{"do", "items"}})["items"].empty();
        },
        10000))
        << host().ask({{"do", "items"}});
  }

  TrayHost& host() { return *equipment->host; }

  // An icon with a menu of the tray's kinds of item: a disabled label, a
  // ticked check item, a plain item in Russian, a separator and a plain item.
  void makeIcon() {
    menu_ = std::make_unique<QMenu>();
    label_ = menu_->addAction(QStringLiteral("Connected"));
    label_->setEnabled(false);
    check_ = menu_->addAction(QStringLiteral("Minimize to tray"));
    check_->setCheckable(true);
    check_->setChecked(true);
    open_ = menu_->addAction(QStringLiteral("Открыть приложение"));
    menu_->addSeparator();
    quit_ = menu_->addAction(QStringLiteral("Quit"));
    QPixmap pixels(16, 16);
    pixels.fill(Qt::darkCyan);
    icon_ = std::make_unique<QSystemTrayIcon>(QIcon(pixels));
    icon_->setContextMenu(menu_.get());
    icon_->setToolTip(QStringLiteral("Kalo Brio · Connected"));
  }

  // Shows the icon and waits until the host has it.
  void showIcon() {
    icon_->show();
    // Exactly one item also shows that nothing is left of an earlier test. The ASSERT returns from
    // this helper alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    json items = host().ask({{"do", "wait-item"}, {"ms", 10000}});
    ASSERT_EQ(items["items"].size(), 1u) << items;
  }

  json menu() {
    json answer = host().ask({{"do", "menu"}});
    // An error is recorded but does not end the test: the answer is returned all the same, and the
    // caller's lookups then find null values.
    EXPECT_FALSE(answer.contains("error")) << answer;
    return answer;
  }

  // The menu item whose label is `label`; a failure when there is none.
  json item(json menu, const std::string& label) {
    // The first match wins. The menu is taken by value because the non-const [] used here may
    // insert a key that is absent, and that should not touch the caller's copy.
    for (json& entry : menu["items"]) {
      if (entry["label"] == label) return entry;
    }
    ADD_FAILURE() << "no item \"" << label << "\" in " << menu;
    // An empty object lets callers go on with ["id"] or ["visible"]: they get null, and the
    // comparison fails without an exception.
    return json::object();
  }

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  // These actions belong to menu_, so the pointers are valid from makeIcon() until menu_ is reset.
  QAction* label_ = nullptr;
  QAction* check_ = nullptr;
  QAction* open_ = nullptr;
  QAction* quit_ = nullptr;
};

TEST_F(TrayOnABus, TheHostListsTheIconAndReadsItsMenuAndTooltip) {
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_EQ(host().ask({{"do", "items"}}), (json{{"items", json::array()}}));
  makeIcon();
  ASSERT_NO_FATAL_FAILURE(showIcon());
  json items = host().ask({{"do", "items"}})["items"];
  EXPECT_EQ(items[0]["path"], "/StatusNotifierItem") << items;
  EXPECT_EQ(items[0]["pid"], QCoreApplication::applicationPid()) << items;

  json read = menu();
  EXPECT_EQ(read["title"], "tray-test");
  EXPECT_EQ(read["status"], "Active");
  EXPECT_EQ(read["tooltip"], "Kalo Brio · Connected");
  // The rows follow the order in which makeIcon() adds the entries. An entry that cannot be ticked
  // has an empty toggleType and the state -1; the ticked one has "checkmark" and 1.
  struct Row {
    std::string label, type, toggleType;
    bool enabled;
    int toggleState;
  };
  const std::vector<Row> rows = {{"Connected", "standard", "", false, -1},
                                 {"Minimize to tray", "standard", "checkmark", true, 1},
                                 {"Открыть приложение", "standard", "", true, -1},
                                 {"", "separator", "", true, -1},
                                 {"Quit", "standard", "", true, -1}};
  // Must be fatal, as the loop below indexes the answer by the number of rows.
  ASSERT_EQ(read["items"].size(), rows.size()) << read;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json& entry = read["items"][i];
    EXPECT_EQ(entry["label"], rows[i].label) << entry;
    EXPECT_EQ(entry["type"], rows[i].type) << entry;
    EXPECT_EQ(entry["toggle-type"], rows[i].toggleType) << entry;
    EXPECT_EQ(entry["enabled"], rows[i].enabled) << entry;
    EXPECT_EQ(entry["toggle-state"], rows[i].toggleState) << entry;
    EXPECT_EQ(entry["visible"], true) << entry;
    EXPECT_TRUE(entry["id"].is_number_integer()) << entry;
  }

  // Each read asks afresh: a changed menu and tooltip show at once.
  label_->setText(QStringLiteral("Disconnected"));
  // A hidden action keeps its entry in the answer, with "visible" false, so item() still finds it
  // below.
  open_->setVisible(false);
  icon_->setToolTip(QStringLiteral("Kalo Brio · Disconnected"));
  json again = menu();
  EXPECT_EQ(again["items"][0]["label"], "Disconnected") << again;
  EXPECT_EQ(item(again, "Открыть приложение")["visible"], false) << again;
  EXPECT_EQ(again["tooltip"], "Kalo Brio · Disconnected");
}

TEST_F(TrayOnABus, AClickOnAMenuItemTriggersItsAction) {
  makeIcon();
  ASSERT_NO_FATAL_FAILURE(showIcon());
  std::vector<std::string> triggered;
  for (QAction* action : {label_, check_, open_, quit_}) {
    // The list is captured by reference and the action by value, since the loop variable is gone
    // by the time of a click.
    QObject::connect(action, &QAction::triggered,
                     [&triggered, action] { triggered.push_back(action->text().toStdString()); });
  }
  json before = menu();
  EXPECT_EQ(host().ask({{"do", "click"}, {"id", item(before, "Quit")["id"]}}), (json{{"ok", true}}));
  // The "ok" answer is not taken as proof that the action ran; the signal is awaited separately.
  // The comparison after it shows that the click reached this action and no other.
  ASSERT_TRUE(runUntil([&] { return !triggered.empty(); }, 5000));
  EXPECT_EQ(triggered, std::vector<std::string>{"Quit"});

  EXPECT_EQ(host().ask({{"do", "click"}, {"id", item(before, "Minimize to tray")["id"]}}), (json{{"ok", true}}));
  ASSERT_TRUE(runUntil([&] { return triggered.size() == 2; }, 5000));
  EXPECT_EQ(triggered.back(), "Minimize to tray");
  // The item starts ticked, so one click takes it from 1 to 0, both in the QAction and in a menu
  // read anew. The click used the id from `before`, so ids must stay valid across an earlier
  // click.
  EXPECT_FALSE(check_->isChecked());
  EXPECT_EQ(item(menu(), "Minimize to tray")["toggle-state"], 0);
}

TEST_F(TrayOnABus, ActivateAndContextMenuReachTheIconAsTriggerAndContext) {
  makeIcon();
  ASSERT_NO_FATAL_FAILURE(showIcon());
  std::vector<QSystemTrayIcon::ActivationReason> reasons;
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                   [&](QSystemTrayIcon::ActivationReason reason) { reasons.push_back(reason); });
  EXPECT_EQ(host().ask({{"do", "activate"}}), (json{{"ok", true}}));
  EXPECT_EQ(host().ask({{"do", "context"}}), (json{{"ok", true}}));
  // Waits for both signals before comparing, because the order counts too: Trigger from
  // "activate", then Context from "context".
  ASSERT_TRUE(runUntil([&] { return reasons.size() == 2; }, 5000));
  EXPECT_EQ(reasons, (std::vector{QSystemTrayIcon::Trigger, QSystemTrayIcon::Context}));
}

TEST_F(TrayOnABus, AnIconThatIsHiddenLeavesTheListAndAWaitEndsWhenOneComes) {
  makeIcon();
  ASSERT_NO_FATAL_FAILURE(showIcon());
  json first = host().ask({{"do", "items"}})["items"];
  icon_->hide();
  // The old item has to be gone before the next wait starts, or "wait-item" could be answered at
  // once with it.
  EXPECT_TRUE(runUntil([&] { return host().ask({{"do", "items"}})["items"].empty(); }, 10000));
  // Shown while the host waits: the wait ends with the new item.
  QTimer::singleShot(0, icon_.get(), &QSystemTrayIcon::show);
  json items = host().ask({{"do", "wait-item"}, {"ms", 10000}});
  ASSERT_EQ(items["items"].size(), 1u) << items;
  // A different service name proves that this is a new registration and not the old entry kept in
  // the list.
  EXPECT_NE(items["items"][0]["service"], first[0]["service"]) << items << first;
  EXPECT_EQ(item(menu(), "Quit")["enabled"], true);
}

TEST_F(TrayOnABus, BadRequestsGetAnErrorAndTheHostGoesOn) {
  struct Case {
    std::string line, error;
  };
  // Each line is paired with a part of the expected error text. No icon is made here, so "menu"
  // and "activate" find no item, while the bad "click" lines still get the error about "id": that
  // check comes before the search for an item. 2147483648 is one more than a signed 32-bit integer
  // holds, so it fails on its range, whereas "3" and 1.5 fail on their type.
  for (const Case& c : std::vector<Case>{
           {"not json", "not JSON"},
           {R"({"do":"items"}{"do":"items"})", "not JSON"},
           {"[1]", "a request is an object"},
           {R"({"do":1})", "a request is an object"},
           {R"({"do":"dance"})", "unknown request \"dance\""},
           {R"({"do":"menu"})", "no item is registered"},
           {R"({"do":"activate"})", "no item is registered"},
           {R"({"do":"click","id":"3"})", "\"id\" must be a whole number"},
           {R"({"do":"click","id":1.5})", "\"id\" must be a whole number"},
           {R"({"do":"click","id":2147483648})", "\"id\" must lie in"},
           {R"({"do":"wait-item"})", "\"ms\" must be a whole number"},
           {R"({"do":"wait-item","ms":-1})", "\"ms\" must lie in"},
           {R"({"do":"wait-item","ms":50})", "no item registered in time"},
       }) {
    // askLine() takes the raw text, which lets the malformed lines through; ask() starts from a
    // JSON value and could not express them.
    json answer = host().askLine(c.line);
    ASSERT_TRUE(answer.contains("error")) << c.line << " -> " << answer;
    EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << c.line << " -> " << answer;
  }
  EXPECT_EQ(host().ask({{"do", "items"}}), (json{{"items", json::array()}}));
}

TEST_F(TrayOnABus, ASecondHostFindsTheWatcherNameTakenAndSaysSo) {
  TrayHost second(equipment->bus->address());
  EXPECT_FALSE(second.ready());
  EXPECT_NE(second.failure().find("cannot own org.kde.StatusNotifierWatcher"), std::string::npos) << second.failure();
  // A host that failed to start still answers a request, with an error.
  EXPECT_TRUE(second.ask({{"do", "items"}}).contains("error"));
  EXPECT_EQ(host().ask({{"do", "items"}}), (json{{"items", json::array()}}));  // the first one goes on
}

// The watcher's side of the protocol, as other programs than Qt use it.
TEST_F(TrayOnABus, TheWatcherTakesEachFormOfRegistrationAndDropsItemsWhoseOwnerLeaves) {
  const QString name = QStringLiteral("watcher-test");
  // A second client of the bus inside this process. It can be addressed by its unique name and by
  // org.example.Named, and its pid is the test's own.
  QDBusConnection other = QDBusConnection::connectToBus(equipment->bus->address(), name);
  ASSERT_TRUE(other.isConnected());
  ASSERT_TRUE(other.registerService(QStringLiteral("org.example.Named")));
  const auto registerItem = [&](const QString& item) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("RegisterStatusNotifierItem"));
    call << item;
    return other.call(call, QDBus::Block, 5000);
  };
  // A path alone is registered under the caller's unique name, a name with a path is split at the
  // first slash, and a name alone gets the path /StatusNotifierItem.
  EXPECT_EQ(registerItem(QStringLiteral("/Own/Item")).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(registerItem(QStringLiteral("org.example.Named/Tray")).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(registerItem(QStringLiteral("org.example.Named")).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(registerItem(QStringLiteral("org.example.Named")).type(), QDBusMessage::ReplyMessage);  // once only
  EXPECT_EQ(registerItem(QStringLiteral("org.example.Nobody")).errorName().toStdString(),
            "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(registerItem(QStringLiteral("/bad//path")).errorName().toStdString(),
            "org.freedesktop.DBus.Error.InvalidArgs");

  // In the order of registration. Four calls succeeded but three entries remain, because the
  // repeated one adds nothing.
  const json expected = {{{"service", other.baseService().toStdString()}, {"path", "/Own/Item"}},
                         {{"service", "org.example.Named"}, {"path", "/Tray"}},
                         {{"service", "org.example.Named"}, {"path", "/StatusNotifierItem"}}};
  json listed = host().ask({{"do", "items"}})["items"];
  for (json& entry : listed) {
    EXPECT_EQ(entry["pid"], QCoreApplication::applicationPid()) << entry;
    // Checked above and then removed, so that the rest can be compared with `expected` as a whole.
    entry.erase("pid");
  }
  EXPECT_EQ(listed, expected);

  QDBusMessage get = QDBusMessage::createMethodCall(
      QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
  get << QStringLiteral("org.kde.StatusNotifierWatcher");
  const QDBusMessage properties = other.call(get, QDBus::Block, 5000);
  ASSERT_EQ(properties.type(), QDBusMessage::ReplyMessage) << properties.errorMessage().toStdString();
  // The map arrives still packed as a D-Bus argument, and qdbus_cast unpacks it. In the list of
  // items each entry is service and path joined, such as ":1.7/Own/Item".
  const QVariantMap values = qdbus_cast<QVariantMap>(properties.arguments().value(0));
  EXPECT_EQ(values.value(QStringLiteral("IsStatusNotifierHostRegistered")), QVariant(true));
  EXPECT_EQ(values.value(QStringLiteral("ProtocolVersion")), QVariant(0));
  EXPECT_EQ(values.value(QStringLiteral("RegisteredStatusNotifierItems")).toStringList(),
            (QStringList{other.baseService() + "/Own/Item", "org.example.Named/Tray",
                         "org.example.Named/StatusNotifierItem"}));

  // The name goes first, then the whole connection.
  ASSERT_TRUE(other.unregisterService(QStringLiteral("org.example.Named")));
  // Giving up the name drops its two items though the connection lives on; the one under the
  // unique name stays. That one goes with the disconnect below, and TearDown's wait for an empty
  // list checks it.
  EXPECT_TRUE(runUntil([&] { return host().ask({{"do", "items"}})["items"].size() == 1; }, 5000));
  QDBusConnection::disconnectFromBus(name);
}

}  // namespace
}  // namespace kalo::testing_support

// InitGoogleTest comes first because it takes its own flags out of argc and argv, leaving the rest
// for QApplication.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Started only when tests run, not when they are listed.
  kalo::testing_support::equipment = new kalo::testing_support::Equipment(argc, argv);
  ::testing::AddGlobalTestEnvironment(kalo::testing_support::equipment);
  return RUN_ALL_TESTS();
}
