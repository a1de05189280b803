// The desktop notifier against the stand-in notification server, both on
// a private bus.
#include "app/features/notifications/desktop_notifier.h"

#include "app/features/notifications/notification_center.h"

#include "testing/notification-server/notification_server.h"
#include "testing/private-bus/private_bus.h"
#include "tests/app/support/log_capture.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::runToEnd;
using testing::runUntil;
using testing::thrownAs;
using testing_support::NotificationServer;
using testing_support::PrivateBus;
using namespace std::chrono_literals;

// A ceiling rather than a delay: the wait in click() ends as soon as its condition holds, so the
// ten seconds are spent only by a test that is about to fail.
constexpr int kWaitMs = 10000;
// Where the failure tests give each call 300 ms, an unanswered call has
// ended by this time (the notifier's own limit is 5 s, Qt's 25 s).
constexpr qint64 kWellPastTheLimitMs = 3000;

// What a task threw, as text; empty when it threw no runtime_error.
template <class T>
std::string failureOf(const testing::Outcome<T>& outcome) {
  // A success and an exception of another type both give the empty text. Searching it for an
  // expected fragment then finds nothing, so a failure test cannot pass on the wrong kind of
  // error.
  const auto error = thrownAs<std::runtime_error>(outcome);
  return error ? error->what() : std::string();
}

class DesktopNotifierOnABus : public ::testing::Test {
 protected:
  // Where the bus is missing on the machine the test is skipped; where it is there but did not
  // come up, the test fails. Either way the test body does not run.
  void SetUp() override {
    if (bus_.missing()) GTEST_SKIP() << bus_.error().toStdString();
    ASSERT_TRUE(bus_.running()) << bus_.error().toStdString();
  }

  // The new server is constructed before the assignment destroys an old one, so a test that starts
  // several in turn resets server_ first and has one on the bus at a time. A failed assertion
  // leaves just this helper, hence the ASSERT_NO_FATAL_FAILURE around its calls.
  void startServer(bool markup = false) {
    server_ = std::make_unique<NotificationServer>(bus_.address(), markup);
    ASSERT_TRUE(server_->ready()) << server_->failure();
  }
  // Returns the outcome instead of asserting on it, because some tests want the start to fail and
  // read its error. The callback keeps each payload as std::string, which gtest can print.
  testing::Outcome<void> start() {
    return runToEnd(notifier_->start([this](QString payload) { clicks_.push_back(payload.toStdString()); }));
  }
  // A server (with or without "body-markup") and a notifier started on it.
  void startBoth(bool markup = false, std::chrono::milliseconds callLimit = 5s) {
    // The server has to be up first: starting the notifier asks it for its capabilities, and
    // without an owner of the name that call fails.
    ASSERT_NO_FATAL_FAILURE(startServer(markup));
    notifier_ = makeDbusNotifier(bus_.address(), callLimit);
    const auto started = start();
    ASSERT_FALSE(started.error) << failureOf(started);
  }

  // Shows a toast; the server's id for it, 0 when it failed.
  uint show(int id, const QString& title, const QString& body, const QString& payload) {
    // The notifier's show gives back no id, so the id is read from the server's record of the
    // latest Notify call. That record is there by now, since runToEnd has waited for the answer.
    const auto shown = runToEnd(notifier_->show(id, title, body, payload));
    EXPECT_FALSE(shown.error) << failureOf(shown);
    const json notifies = server_->calls("Notify");
    // Zero can stand for failure because the notification specification gives no notification that
    // id.
    if (shown.error || !notifies.is_array() || notifies.empty() || !notifies.back()["id"].is_number()) return 0;
    return notifies.back()["id"].get<uint>();
  }
  void send(const std::string& name, const json& arguments) {
    // The "ok" tells that the server sent the signal, not that the notifier has handled it. A test
    // that needs the latter follows with click().
    ASSERT_EQ(server_->emitSignal(name, arguments), json({{"ok", true}}));
  }
  // A click on `serverId`, awaited. The server's signals arrive in the
  // order it sent them: once this one is handled, so is each before it.
  void click(uint serverId) {
    // Counted before the signal goes out, so that an earlier click cannot satisfy the wait: with
    // one payload in the list, it ends at two.
    const std::size_t before = clicks_.size();
    ASSERT_NO_FATAL_FAILURE(send("ActionInvoked", {serverId, "default"}));
    ASSERT_TRUE(runUntil([&] { return clicks_.size() > before; }, kWaitMs)) << "no click arrived";
  }

  // Members are destroyed in reverse order: the notifier goes before the server, and both go
  // before the bus they are connected to.
  PrivateBus bus_;
  std::unique_ptr<NotificationServer> server_;
  std::unique_ptr<DesktopNotifier> notifier_;
  std::vector<std::string> clicks_;  // the payloads of the clicks, in order
};

TEST_F(DesktopNotifierOnABus, ANoticeArrivesAsNotifyWithTheAppsNameItsTextsAndTheDefaultAction) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  // Two numberings meet here: 7 is the app's own toast id, while the expected 1 is the id the
  // server gave its first notification.
  EXPECT_EQ(show(7, QStringLiteral("Renew"), QStringLiteral("Your term ends"),
                 QStringLiteral(R"({"action":"renew","url":null})")),
            1u);
  const json calls = server_->calls();
  ASSERT_TRUE(calls.is_array()) << calls.dump();
  // The count is exact, so a further recorded call by the notifier fails the test. The calls are
  // then compared as whole objects, which catches an added hint as well; the timeout of -1 leaves
  // the expiry to the server.
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  EXPECT_EQ(calls[0], json({{"method", "GetCapabilities"}}));
  // Nothing of the payload goes to the server.
  EXPECT_EQ(calls[1], json({{"method", "Notify"},
                            {"app_name", "Kalo Brio"},
                            {"replaces_id", 0},
                            {"app_icon", ""},
                            {"summary", "Renew"},
                            {"body", "Your term ends"},
                            {"actions", json::array({"default", "Renew"})},
                            {"hints", json::object()},
                            {"expire_timeout", -1},
                            {"id", 1}}));
}

TEST_F(DesktopNotifierOnABus, TheBodyIsEscapedOnlyForAServerThatReadsMarkup) {
  struct Case {
    bool markup;
    const char* body;
  };
  const QString title = QStringLiteral("<i>&</i>");
  const QString body = QStringLiteral(R"("<b>&</b>' a>b)");
  // The same body goes to both kinds of server. With markup, "&" becomes "&amp;" and the "<" of a
  // tag becomes "&lt;" with its ampersand not escaped a second time, while both kinds of quote
  // stay as they are.
  for (const Case& c : {Case{false, R"("<b>&</b>' a>b)"}, Case{true, R"("&lt;b&gt;&amp;&lt;/b&gt;' a&gt;b)"}}) {
    SCOPED_TRACE(c.markup ? "with body-markup" : "without body-markup");
    ASSERT_NO_FATAL_FAILURE(startBoth(c.markup));
    show(1, title, body, QStringLiteral("{}"));
    const json notifies = server_->calls("Notify");
    ASSERT_EQ(notifies.size(), 1u) << notifies.dump();
    EXPECT_EQ(notifies[0]["body"], c.body);
    EXPECT_EQ(notifies[0]["summary"], "<i>&</i>");  // never markup
    // Each round needs a server whose record of calls is empty, or the count of one Notify above
    // would be wrong in the second round. The notifier goes first, while its server is still
    // there.
    notifier_.reset();
    server_.reset();
  }
}

TEST_F(DesktopNotifierOnABus, AToastIdShownAgainReplacesItsNotificationAndAnotherIdShowsAnother) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const uint first = show(1, QStringLiteral("A"), QStringLiteral("first"), QStringLiteral("a1"));
  show(1, QStringLiteral("A"), QStringLiteral("second"), QStringLiteral("a2"));
  const uint other = show(2, QStringLiteral("B"), QStringLiteral("other"), QStringLiteral("b"));
  // The expected replaces_id values are 0, then the first notification's id, then 0: a known toast
  // id names the notification it takes over, and a new one asks for a fresh notification.
  const json notifies = server_->calls("Notify");
  ASSERT_EQ(notifies.size(), 3u) << notifies.dump();
  EXPECT_EQ(notifies[0]["replaces_id"], 0);
  EXPECT_EQ(notifies[1]["replaces_id"], first);
  EXPECT_EQ(notifies[2]["replaces_id"], 0);
  EXPECT_EQ(notifies[1]["id"], first);
  EXPECT_NE(other, first);
  // The replaced notification brings the payload it was last shown with.
  ASSERT_NO_FATAL_FAILURE(click(first));
  EXPECT_EQ(clicks_, std::vector<std::string>{"a2"});
}

TEST_F(DesktopNotifierOnABus, OnlyAClickOnOneOfOurNotificationsBringsItsPayload) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const uint a = show(1, QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("payload a"));
  const uint b = show(2, QStringLiteral("B"), QStringLiteral("b"), QStringLiteral("payload b"));
  ASSERT_NO_FATAL_FAILURE(click(b));
  EXPECT_EQ(clicks_, std::vector<std::string>{"payload b"});

  struct Case {
    const char* what;
    const char* signal;
    json arguments;
    bool malformed;  // logged as such
  };
  // With server ids 1 and 2 the unknown id is 103, which matches neither. The malformed rows
  // differ from the others in that the notifier must also log them under the signal's name.
  const std::vector<Case> ignored = {
      {"another action", "ActionInvoked", {a, "reply"}, false},
      {"an id of no notification of ours", "ActionInvoked", {a + b + 100, "default"}, false},
      {"an id that is a text", "ActionInvoked", {std::to_string(a), "default"}, true},
      {"no action", "ActionInvoked", {a}, true},
      {"a close with an id that is a text", "NotificationClosed", {std::to_string(a), 2}, true},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, so the count below sees the messages of this signal alone.
    LogCapture log;
    clicks_.clear();
    ASSERT_NO_FATAL_FAILURE(send(c.signal, c.arguments));
    // An ignored signal leaves nothing to wait for. The click on b is sent after it, so once b's
    // payload is here the ignored one has been handled too, and a payload it wrongly brought would
    // stand in the list as well.
    ASSERT_NO_FATAL_FAILURE(click(b));
    EXPECT_EQ(clicks_, std::vector<std::string>{"payload b"});
    EXPECT_EQ(log.count(QString::fromLatin1(c.signal)) > 0, c.malformed) << log.messages.join(u'\n').toStdString();
  }
  // None of them made the notifier forget a.
  clicks_.clear();
  // This matters most after the malformed close: had it been taken as a close of a, the click
  // would bring nothing and the wait would run out.
  ASSERT_NO_FATAL_FAILURE(click(a));
  EXPECT_EQ(clicks_, std::vector<std::string>{"payload a"});
}

TEST_F(DesktopNotifierOnABus, AClosedNotificationIsForgottenAndItsToastIdStartsAfresh) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const uint a = show(1, QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("payload a"));
  const uint b = show(2, QStringLiteral("B"), QStringLiteral("b"), QStringLiteral("payload b"));
  ASSERT_NO_FATAL_FAILURE(send("NotificationClosed", {a, 2}));
  ASSERT_NO_FATAL_FAILURE(send("ActionInvoked", {a, "default"}));  // a late click
  // Sent last as the marker: when b's payload arrives, the close and the late click on a have been
  // handled, so a list with b's payload alone proves that a was forgotten.
  ASSERT_NO_FATAL_FAILURE(click(b));
  EXPECT_EQ(clicks_, std::vector<std::string>{"payload b"});

  const uint again = show(1, QStringLiteral("A"), QStringLiteral("a again"), QStringLiteral("payload a2"));
  const json notifies = server_->calls("Notify");
  ASSERT_EQ(notifies.size(), 3u) << notifies.dump();
  // Toast 1 was shown before, but its notification is closed; were it still remembered, a's id
  // would stand here instead of 0.
  EXPECT_EQ(notifies[2]["replaces_id"], 0);
  EXPECT_NE(again, a);
  clicks_.clear();
  ASSERT_NO_FATAL_FAILURE(click(again));
  EXPECT_EQ(clicks_, std::vector<std::string>{"payload a2"});
}

TEST_F(DesktopNotifierOnABus, StartFailsWithoutABusAServerOrItsCapabilities) {
  struct Case {
    const char* what;
    bool bus;
    const char* capabilities;  // how the server answers; none: no server
    const char* failure;       // a part of the error's text
  };
  const QTemporaryDir nowhere;
  // The directory exists and the socket in it does not, so connecting fails whatever session bus
  // the machine has.
  const QString noBus = QStringLiteral("unix:path=") + nowhere.filePath(QStringLiteral("no-bus"));
  for (const Case& c :
       {Case{"no bus at all", false, nullptr, "session bus"},
        Case{"nobody owns the name", true, nullptr, "GetCapabilities"},
        Case{"an error", true, "error", "GetCapabilities"}, Case{"a text", true, "wrong-type", "GetCapabilities"},
        Case{"no answer", true, "none", "GetCapabilities"}}) {
    SCOPED_TRACE(c.what);
    if (c.capabilities != nullptr) {
      ASSERT_NO_FATAL_FAILURE(startServer());
      // Set before the notifier is made, because the capabilities are asked for during the start.
      ASSERT_EQ(server_->answer("GetCapabilities", c.capabilities), json({{"ok", true}}));
    }
    notifier_ = makeDbusNotifier(c.bus ? bus_.address() : noBus, 300ms);
    QElapsedTimer elapsed;
    elapsed.start();
    const auto started = start();
    EXPECT_NE(failureOf(started).find(c.failure), std::string::npos) << failureOf(started);
    // This counts for the row without an answer: the start has to end by the 300 ms given to the
    // notifier, and its usual limit of 5 s would overshoot the 3 s allowed here.
    EXPECT_LT(elapsed.elapsed(), kWellPastTheLimitMs);
    // A failed start leaves the notifier unusable but not broken: a show then reports that it was
    // not started.
    const auto shown = runToEnd(notifier_->show(1, QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("p")));
    EXPECT_NE(failureOf(shown).find("not started"), std::string::npos) << failureOf(shown);
    notifier_.reset();
    server_.reset();
  }
}

TEST_F(DesktopNotifierOnABus, AStartThatFoundNoServerSucceedsOnceOneIsThere) {
  notifier_ = makeDbusNotifier(bus_.address());
  // Nobody owns the name yet, so this start fails. The same notifier object is started again
  // below, not a new one.
  ASSERT_TRUE(start().error);
  ASSERT_NO_FATAL_FAILURE(startServer());
  const auto started = start();
  ASSERT_FALSE(started.error) << failureOf(started);
  const uint a = show(1, QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("payload a"));
  ASSERT_NO_FATAL_FAILURE(click(a));
  ASSERT_NO_FATAL_FAILURE(click(a));
  // click() returns at the first payload, so a doubled delivery of the last click could still be
  // on its way. Signals followed twice would give four payloads instead of two.
  testing::settle();
  // The signals followed at the first start come from the server that
  // came after it, each click once.
  EXPECT_EQ(clicks_, std::vector<std::string>(2, "payload a"));
}

TEST_F(DesktopNotifierOnABus, AShowTheServerAnswersWithNoIdFailsAndLosesNothing) {
  for (const char* answer : {"error", "wrong-type", "none"}) {
    SCOPED_TRACE(answer);
    ASSERT_NO_FATAL_FAILURE(startBoth(false, 300ms));
    const uint a = show(1, QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("payload a"));
    // Switched after a show that worked, so that there is a notification the failing call could
    // make the notifier lose.
    ASSERT_EQ(server_->answer("Notify", answer), json({{"ok", true}}));
    QElapsedTimer elapsed;
    elapsed.start();
    // Calls the notifier directly, because the fixture's show() expects success.
    const auto failed = runToEnd(notifier_->show(1, QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("p")));
    EXPECT_NE(failureOf(failed).find("Notify"), std::string::npos) << failureOf(failed);
    EXPECT_LT(elapsed.elapsed(), kWellPastTheLimitMs);
    ASSERT_EQ(server_->answer("Notify", "normal"), json({{"ok", true}}));
    // The toast still replaces the notification shown before the failure,
    // whose click brings its payload.
    EXPECT_EQ(show(1, QStringLiteral("A"), QStringLiteral("c"), QStringLiteral("payload c")), a);
    // The failed show carried the payload "p"; it must not have replaced what the click brings.
    ASSERT_NO_FATAL_FAILURE(click(a));
    EXPECT_EQ(clicks_.back(), "payload c");
    notifier_.reset();
    server_.reset();
    clicks_.clear();
  }
}

TEST_F(DesktopNotifierOnABus, TheAppsNotifierIsOnTheBusOfItsEnvironment) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // An optional keeps a variable that was unset apart from one that was set but empty, so that the
  // end of the test restores exactly what it found.
  const std::optional<QByteArray> previous = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")
                                                 ? std::optional(qgetenv("DBUS_SESSION_BUS_ADDRESS"))
                                                 : std::nullopt;
  // Has to come before the container makes the notifier, which takes its bus from this variable.
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().toUtf8());
  {
    ProviderContainer container;
    DesktopNotifier& notifier = container.read(desktopNotifierProvider);
    // The checks up to the restoring below are EXPECTs: a fatal one would leave the test early and
    // hand the private bus's address to the tests after it.
    const auto started = runToEnd(notifier.start([](QString) {}));
    EXPECT_FALSE(started.error) << failureOf(started);
  }
  if (previous) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", *previous);
  } else {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The one recorded call proves that the notifier reached this server and not the desktop's own.
  EXPECT_EQ(server_->calls("GetCapabilities").size(), 1u);
}

// The centre's permission request starts the notifier: without a server on
// the bus it is unknown, with one granted.
TEST_F(DesktopNotifierOnABus, ThePermissionRequestIsUnknownWithoutAServerAndGrantedWithOne) {
  ProviderContainer container;
  // The override comes before the first read, so the centre finds the notifier on the private bus.
  // The short limit keeps a failing start brief.
  container.override(desktopNotifierProvider,
                     [this](ProviderContainer&) { return makeDbusNotifier(bus_.address(), 300ms); });
  NotificationCenter centre(container);
  EXPECT_EQ(runToEnd(centre.requestPermission()).value, QStringLiteral("unknown"));
  ASSERT_NO_FATAL_FAILURE(startServer());
  // A failed start is not remembered as the final answer: the same centre asks again and now finds
  // the server.
  EXPECT_EQ(runToEnd(centre.requestPermission()).value, QStringLiteral("granted"));
  EXPECT_EQ(server_->calls("GetCapabilities").size(), 1u);
}

}  // namespace
}  // namespace kalo::app
