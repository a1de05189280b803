#include "app/features/notifications/notification_center.h"

#include "app/core/test_environment.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/support_unread.h"
#include "app/features/notifications/desktop_notifier.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::Hold;
using testing::runToEnd;
using testing::settle;
using Json = nlohmann::json;

// Runs the event loop until `condition` holds, for at most 10 s.
bool until(const std::function<bool()>& condition) { return testing::runUntil(condition, 10'000); }

constexpr char kNotices[] = "/v1/notifications";
constexpr char kAck[] = "/v1/notifications/ack";
constexpr char kPrefs[] = "/v1/notifications/prefs";
constexpr std::int64_t kAccount = 42;
constexpr std::int64_t kOther = 43;

// Both accounts get the same texts, so swapping kAccount for kOther changes just the id, and that
// alone must make a poll see a different session.
AuthAuthenticated signedIn(std::int64_t account = kAccount) {
  return AuthAuthenticated(LoginMethod::email, Account{account, QStringLiteral("a@example.org"), true, false},
                           QStringLiteral("aGVhZA.c3RhbGU.c2lnbg"), QStringLiteral("refresh"));
}

// The session as the test sets it; reading it fails while `failing`.
class TestAuth final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
  // Opens the base's setState to the tests, which can thus sign in, switch accounts or sign out
  // without going through the service.
  void set(AuthState state) { setState(std::move(state)); }
};

// The connection controller's status as the test sets it.
class StatusVpn final : public AutoVpn {
 public:
  // As this is a coroutine, the exception is kept in the task and comes out where the centre
  // awaits it, as a real failure of the controller would.
  QCoro::Task<AutoStatus> status() override {
    if (fails) throw std::runtime_error("no status");
    co_return status_;
  }
  AutoStatus status_ = AutoStatus::disconnected;
  bool fails = false;
};

// The desktop's notifications as the test scripts them.
class FakeNotifier final : public DesktopNotifier {
 public:
  struct Toast {
    int id;
    QString title;
    QString body;
    QString payload;
  };
  // The count goes up before the hold, so a start that still waits is counted. Whether it fails is
  // read after the hold, so a test can decide that while the start is waiting, and the click
  // callback is stored by a successful start alone.
  QCoro::Task<> start(std::function<void(QString)> onClick) override {
    ++starts;
    co_await startHold.pass();  // a bus answers later
    if (startFails) throw std::runtime_error("no notification service");
    click = std::move(onClick);
  }
  QCoro::Task<> show(int id, QString title, QString body, QString payload) override {
    ++showing;
    co_await hold.pass();
    --showing;
    // The number of toasts recorded so far is the index of this one: with failAt 1, the first show
    // is recorded and the second throws. Clearing failAt first lets a later attempt at the same
    // batch succeed.
    if (failAt && static_cast<int>(toasts.size()) == *failAt) {
      failAt.reset();
      throw std::runtime_error("the toast failed");
    }
    toasts.push_back({id, title, body, payload});
  }
  QCoro::Task<std::optional<QString>> launchPayload() override { co_return launch; }

  // Empty until a start has succeeded; the tests call it in the desktop's place to play a click.
  std::function<void(QString)> click;
  std::vector<Toast> toasts;
  std::optional<int> failAt;  // the toast of this index fails, once
  std::optional<QString> launch;
  bool startFails = false;
  int starts = 0;
  int showing = 0;  // toasts waiting at the hold
  // Open unless a test closes it; closed, it keeps a toast, and with it the poll that shows it,
  // unfinished for as long as the test needs.
  Hold hold;
  Hold startHold;
};

// Without a version the key is left out of the notice altogether, rather than being sent as null.
Json notice(std::int64_t id, const char* kind = "broadcast", std::optional<const char*> version = std::nullopt) {
  Json item{{"id", id}, {"kind", kind}, {"title", "Title " + std::to_string(id)}, {"body", "Body"}};
  if (version) item["version"] = *version;
  return item;
}

// The cursor is given separately and need not match the ids, which lets a test tell whether the
// centre stores the service's cursor or an id.
Json batch(Json items, std::int64_t cursor) { return Json{{"items", std::move(items)}, {"cursor", cursor}}; }

class NotificationCenterTest : public testing::StandinApiTest {
 protected:
  NotificationCenterTest() {
    // The clock is installed for the whole process, so the destructor has to take it out again
    // before clock_ is gone.
    AppClock::install(&clock_);
    providers_.override(authNotifierProvider, [this](ProviderContainer& c) -> std::unique_ptr<AuthNotifier> {
      // Read when the provider builds the session, not later: a test that changes the flag must
      // also invalidate authNotifierProvider for it to take effect.
      if (sessionFails) throw std::runtime_error("the session cannot be read");
      auto auth = std::make_unique<TestAuth>(c, clock_, [this] { return Preferences::open(dir_.path()); });
      auth->set(signedIn());
      // The container owns the object; the pointer is for the test's use and is set again each
      // time the provider builds a new one. Until the session is first read it is null.
      auth_ = auth.get();
      return auth;
    });
    providers_.override(autoVpnProvider, [this](ProviderContainer&) {
      auto vpn = std::make_unique<StatusVpn>();
      vpn_ = vpn.get();
      return vpn;
    });
    providers_.override(desktopNotifierProvider, [this](ProviderContainer&) {
      auto notifier = std::make_unique<FakeNotifier>();
      notifier_ = notifier.get();
      return notifier;
    });
    providers_.override(supportUnreadProvider, [this](ProviderContainer&) {
      // Building the provider stands for one fetch of the badge. An invalidated provider is built
      // again at its next read, so the count rises there and not when the timer fires.
      ++unreadFetches_;
      return std::make_unique<SupportUnread>();
    });
    providers_.override(notificationCenterProvider, [this](ProviderContainer& c) {
      return std::make_unique<NotificationCenter>(
          c, NotificationCenterOptions{.clock = &clock_,
                                       .lifecycle = &lifecycle_,
                                       .preferences = [this] { return Preferences::open(dir_.path()); },
                                       .appVersion = [] { return QStringLiteral("0.3.20+71"); }});
    });
    // The badge test starts from an app in front, while the tests of the assistant's replies have
    // to move it away from the front first.
    lifecycle_.setState(LifecycleState::resumed);
    setCurrentLang(AppLang::en);
    // Reading these two builds the fakes now, so that vpn_ and notifier_ can be scripted before
    // the centre exists.
    providers_.read(autoVpnProvider);
    providers_.read(desktopNotifierProvider);
    // The default answer has no notices and the cursor 0, so a plain attach() stores 0 for the
    // account, which is not the same as storing nothing.
    answerNotices(batch(Json::array(), 0));
    service_.rule({{"path", kAck}, {"status", 200}, {"body", "{}"}});
    service_.rule({{"path", kPrefs}, {"status", 200}, {"body", R"({"prefs":{}})"}});
  }
  ~NotificationCenterTest() override {
    // The providers belong to the base class and would outlive this class's members. Ending them
    // here destroys the centre while the clock, the lifecycle and the directory it uses are still
    // there.
    providers_.end();
    AppClock::install(nullptr);
  }

  // Reads the provider at each call, so after an invalidation the tests get the new centre and
  // hold no reference to the old one. The first call builds it.
  NotificationCenter& center() { return providers_.read(notificationCenterProvider); }
  // A later rule for a path wins over an earlier one. That is how a test replaces the fixture's
  // empty answer, and how it gives the next poll a different batch.
  void answerNotices(const Json& answer, int status = 200) {
    service_.rule({{"path", kNotices}, {"status", status}, {"body", answer.dump()}});
  }
  std::size_t fetches() { return requestsFor(kNotices).size(); }
  std::vector<Json> acks() {
    std::vector<Json> out;
    for (const Json& record : requestsFor(kAck)) out.push_back(Json::parse(record["body"].get<std::string>()));
    return out;
  }
  std::optional<std::int64_t> cursor(std::int64_t account = kAccount) {
    // No stored value gives nullopt, so the tests can tell a cursor that was not written from one
    // that was written as 0.
    const std::optional<Preferences::Value> value =
        Preferences::open(dir_.path())->get(NotificationCenter::cursorKey(account));
    return value ? std::optional<std::int64_t>(value->get<std::int64_t>()) : std::nullopt;
  }
  // Attaches and lets the first poll (at once) end.
  void attach(std::int64_t account = kAccount) {
    ASSERT_FALSE(runToEnd(center().attach(signedIn(account))).error);
    // The first poll hangs on a timer with no delay, which still needs the clock to move;
    // advancing by zero inside the condition fires it once it is set. The wait then goes on until
    // the poll has ended.
    ASSERT_TRUE(until([&] {
      clock_.advance(0ms);
      return !center().polling();
    }));
  }
  // Moves on `by` and waits for the poll that starts to end.
  void advance(std::chrono::milliseconds by) {
    // A poll that is due starts within this call, so polling() is already true when the wait
    // begins. When none is due the wait ends at once, and the caller has to check the fetches.
    clock_.advance(by);
    ASSERT_TRUE(until([&] { return !center().polling(); }));
  }
  std::vector<int> toastIds() const {
    std::vector<int> ids;
    for (const auto& toast : notifier_->toasts) ids.push_back(toast.id);
    return ids;
  }

  VirtualClock clock_;
  WindowLifecycle lifecycle_{nullptr};
  QTemporaryDir dir_;
  TestAuth* auth_ = nullptr;
  StatusVpn* vpn_ = nullptr;
  FakeNotifier* notifier_ = nullptr;
  int unreadFetches_ = 0;
  bool sessionFails = false;
};

TEST_F(NotificationCenterTest, AnUpdateNoticeIsShownOnlyForANewerThreePartVersionAndTheCursorPassesAll) {
  Json items = Json::array();
  std::int64_t id = 1;
  // The running app is 0.3.20. Refused in turn are two parts, four parts, the same version, a line
  // break at the end, a space at the end and a leading sign, although the last three hold a newer
  // number.
  for (const char* version : {"1.2", "1.2.3.4", "0.3.20", "0.3.21\n", "0.3.21 ", "+0.3.21"}) {
    items.push_back(notice(id++, "update", version));
  }
  items.push_back(notice(id++, "update"));  // no version
  // The six versions took ids 1 to 6 and the notice without one took 7, so this is 8, the one
  // toast and the one acknowledged id. The notices passed over are not acknowledged.
  items.push_back(notice(id, "update", "0.3.21"));
  answerNotices(batch(items, 77));
  attach();
  EXPECT_EQ(toastIds(), std::vector<int>{static_cast<int>(id)});
  // The service's own cursor is stored, not the highest id, so the refused notices do not come
  // back.
  EXPECT_EQ(cursor(), 77);
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0]["ids"], Json::array({id}));
  // The poll asks for the app's version with its build.
  EXPECT_EQ(testing_support::StandinService::queryOf(requestsFor(kNotices)[0], "app_version"), "0.3.20+71");
}

TEST_F(NotificationCenterTest, SixtyShownAreAcknowledgedFiftyAndTheNextPollStartsAfterTheCursor) {
  Json items = Json::array();
  for (int i = 1; i <= 60; ++i) items.push_back(notice(i));
  answerNotices(batch(items, 60));
  attach();
  EXPECT_EQ(notifier_->toasts.size(), 60u);
  ASSERT_EQ(acks().size(), 1u);
  // One acknowledgement carries at most fifty ids, the first ones shown: index 49 holds id 50. The
  // ten left over are not sent in a second request, yet the cursor moves past them.
  EXPECT_EQ(acks()[0]["ids"].size(), 50u);
  EXPECT_EQ(acks()[0]["ids"][49], 50);
  EXPECT_EQ(acks()[0]["event"], "shown");
  EXPECT_EQ(cursor(), 60);
  answerNotices(batch(Json::array(), 60));
  // The fake connection is disconnected by default, which makes the next poll due after 300 s.
  advance(300s);
  ASSERT_EQ(fetches(), 2u);
  EXPECT_EQ(testing_support::StandinService::queryOf(requestsFor(kNotices)[1], "after"), "60");
}

// The three rows fix the order of a poll: a failed fetch or toast leaves no cursor and sends no
// acknowledgement, while a failed acknowledgement comes too late to take back the cursor 9.
TEST_F(NotificationCenterTest, AFailureInTheBatchKeepsTheCursorAsEachStepLeftIt) {
  struct Case {
    const char* name;
    int noticeStatus;
    std::optional<int> toastFails;
    int ackStatus;
    std::optional<std::int64_t> cursor;
    std::size_t acks;
  };
  for (const Case& c : {Case{"a toast fails mid-batch", 200, 1, 200, std::nullopt, 0},
                        Case{"the fetch fails", 500, std::nullopt, 200, std::nullopt, 0},
                        Case{"the acknowledgement fails", 200, std::nullopt, 500, 9, 1}}) {
    SCOPED_TRACE(c.name);
    // Drops the rules together with the recorded requests, so the acknowledgements are counted per
    // row, and the answers have to be set again below.
    service_.clear();
    // The first row ends with the cursor 9 stored; left there, it would make the next row's
    // "nothing stored" fail.
    Preferences::open(dir_.path())->remove(NotificationCenter::cursorKey(kAccount));
    answerNotices(batch(Json::array({notice(1), notice(2), notice(3)}), 9), c.noticeStatus);
    service_.rule({{"path", kAck}, {"status", c.ackStatus}, {"body", "{}"}});
    service_.rule({{"path", kPrefs}, {"status", 200}, {"body", R"({"prefs":{}})"}});
    // Attaching an account that is still attached merely polls. The detach makes each row a fresh
    // start with its own timers.
    ASSERT_FALSE(runToEnd(center().detach()).error);
    notifier_->toasts.clear();
    notifier_->failAt = c.toastFails;
    attach();
    EXPECT_EQ(cursor(), c.cursor);
    EXPECT_EQ(acks().size(), c.acks);
    if (c.toastFails) {
      // The whole batch comes again with the next poll, the first one too.
      advance(300s);
      // The first poll showed notice 1 and failed at 2, so 3 was not tried. The second poll shows
      // 1, 2 and 3, which gives 1, 1, 2, 3 in all.
      EXPECT_EQ(toastIds(), (std::vector<int>{1, 1, 2, 3}));
      EXPECT_EQ(cursor(), 9);
    }
  }
}

TEST_F(NotificationCenterTest, TheNextPollComesAfterTheDelayOfTheConnectionsState) {
  struct Case {
    const char* name;
    AutoStatus status;
    bool statusFails;
    bool sessionFails;
    bool pluginFails;
    std::chrono::seconds first;
    std::chrono::seconds next;
  };
  for (const Case& c : {
           Case{"connected", AutoStatus::connected, false, false, false, 0s, 120s},
           Case{"disconnected", AutoStatus::disconnected, false, false, false, 0s, 300s},
           Case{"connecting", AutoStatus::connecting, false, false, false, 0s, 300s},
           Case{"the status fails", AutoStatus::connected, true, false, false, 0s, 300s},
           Case{"the session fails", AutoStatus::connected, false, true, false, 0s, 300s},
           Case{"the plug-in fails to start", AutoStatus::connected, false, false, true, 300s, 120s},
       }) {
    SCOPED_TRACE(c.name);
    // Each row gets a new centre and a new notifier, because a plug-in that once started would not
    // be started again. The read that follows points notifier_ at the new fake before it is
    // scripted.
    providers_.invalidate(notificationCenterProvider);
    providers_.invalidate(desktopNotifierProvider);
    providers_.read(desktopNotifierProvider);
    notifier_->startFails = c.pluginFails;
    vpn_->status_ = c.status;
    vpn_->fails = c.statusFails;
    sessionFails = c.sessionFails;
    // Makes the next read build the session again, which is when sessionFails takes effect.
    providers_.invalidate(authNotifierProvider);
    const std::size_t before = fetches();
    ASSERT_FALSE(runToEnd(center().attach(signedIn())).error);
    // When the plug-in fails to start there is no poll at once; the first comes after 300 s even
    // though this row is connected. One millisecond before that nothing may run yet.
    if (c.first > 0s) {
      clock_.advance(c.first - 1ms);
      EXPECT_FALSE(center().polling());
      // Lets the poll itself succeed, so that the delay after it is the connected one of 120 s.
      notifier_->startFails = false;
    }
    advance(c.first > 0s ? 1ms : 0ms);
    // Without a readable session a poll starts and ends but asks the service for nothing, so the
    // count of fetches stays where it was.
    const std::size_t afterFirst = c.sessionFails ? before : before + 1;
    ASSERT_TRUE(until([&] { return fetches() == afterFirst; }));
    // Stopping one millisecond short and then moving by that millisecond pins the delay exactly: a
    // poll that is early fails here, one that is late fails the wait below.
    clock_.advance(c.next - 1ms);
    EXPECT_FALSE(center().polling()) << "too early";
    advance(1ms);
    ASSERT_TRUE(until([&] { return fetches() == afterFirst + (c.sessionFails ? 0 : 1); }));
    EXPECT_EQ(clock_.pending(), 2u) << "the badge timer and one poll timer";
    sessionFails = false;
  }
}

TEST_F(NotificationCenterTest, AttachingTwiceOnlyPollsAndAnotherAccountWaitsForTheRunningPoll) {
  attach();
  // attach() waits for the poll and not for the permission's sync, so that request is awaited on
  // its own before it is counted again below.
  ASSERT_TRUE(until([&] { return requestsFor(kPrefs).size() == 1; })) << "the permission's sync";
  ASSERT_EQ(fetches(), 1u);
  // The same account again: one poll, no new timers, no second sync.
  ASSERT_FALSE(runToEnd(center().attach(signedIn())).error);
  ASSERT_TRUE(until([&] { return fetches() == 2 && !center().polling(); }));
  EXPECT_EQ(clock_.pending(), 2u);
  EXPECT_EQ(requestsFor(kPrefs).size(), 1u);

  // Account B while A's poll shows its first toast: A's walk ends there.
  answerNotices(batch(Json::array({notice(1), notice(2)}), 5));
  // Keeps A's poll in the middle of its batch, at the first toast, while the account changes.
  notifier_->hold.close();
  clock_.advance(300s);
  ASSERT_TRUE(until([&] { return notifier_->showing == 1; }));
  auth_->set(signedIn(kOther));
  ASSERT_FALSE(runToEnd(center().attach(signedIn(kOther))).error);
  clock_.advance(0ms);  // B's first poll, at once
  // Two fetches came from A's earlier polls and the third is the one now held. B's timer has
  // fired, but a second poll does not start beside a running one.
  EXPECT_EQ(fetches(), 3u) << "B's first poll finds A's running";
  notifier_->hold.open();
  ASSERT_TRUE(until([&] { return !center().polling(); }));
  // The toast already on its way still appears; the account is checked again before notice 2,
  // which is not shown.
  EXPECT_EQ(toastIds(), std::vector<int>{1});
  EXPECT_EQ(cursor(kAccount), 0) << "as the poll before left it";
  EXPECT_TRUE(acks().empty());
  // B's poll comes with A's delay.
  clock_.advance(299s);
  EXPECT_FALSE(center().polling());
  advance(1s);
  ASSERT_EQ(fetches(), 4u);
  // The same batch was fetched again for B, and its cursor is stored under B's key while A's stays
  // at 0.
  EXPECT_EQ(cursor(kOther), 5);
}

TEST_F(NotificationCenterTest, APollForAnotherSessionFetchesNothingAndTriesAgainIn300s) {
  attach();
  ASSERT_EQ(fetches(), 1u);
  // A connected app would poll after 120 s, so the silence up to 300 s below shows that the retry
  // has a delay of its own.
  vpn_->status_ = AutoStatus::connected;  // the retry's delay is not the connection's
  for (const AuthState& elsewhere : {AuthState(signedIn(kOther)), AuthState(AuthUnauthenticated{})}) {
    auth_->set(elsewhere);
    advance(300s);
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(clock_.pending(), 2u) << "the badge timer and the retry";
  }
  auth_->set(signedIn());
  // The session's return does not start a poll by itself; the one already due keeps its time.
  advance(299s);
  EXPECT_EQ(fetches(), 1u);
  advance(1s);
  ASSERT_TRUE(until([&] { return fetches() == 2; }));
}

TEST_F(NotificationCenterTest, APollWhoseToastCannotStartStoresNothingAndTheNextShowsTheBatch) {
  notifier_->startFails = true;
  answerNotices(batch(Json::array({notice(1)}), 4));
  // Attaching succeeds although the plug-in's start fails. The failure shows in the first poll
  // being 300 s away, instead of at once.
  ASSERT_FALSE(runToEnd(center().attach(signedIn())).error);
  advance(300s);
  ASSERT_EQ(fetches(), 1u);
  // One start came from the attach and one from the toast of the fetched notice. The second failed
  // too, so the batch counts as not shown and neither cursor nor acknowledgement follows.
  EXPECT_EQ(notifier_->starts, 2) << "the show tried the start again";
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_TRUE(acks().empty());
  notifier_->startFails = false;
  advance(300s);
  EXPECT_EQ(toastIds(), std::vector<int>{1});
  EXPECT_EQ(cursor(), 4);
  EXPECT_EQ(acks().size(), 1u);
}

TEST_F(NotificationCenterTest, ADetachDuringAStartThatFailsLeavesNoRetry) {
  notifier_->startHold.close();
  notifier_->startFails = true;
  // Shared with the running task, so that the place for its result still exists if an assertion
  // ends the test before the task does.
  auto attached = std::make_shared<std::optional<testing::Outcome<void>>>();
  testing::intoOutcome(center().attach(signedIn()), attached);
  // Lets the attach reach the closed hold, so that the detach falls into the middle of the start.
  settle();
  ASSERT_FALSE(runToEnd(center().detach()).error);
  notifier_->startHold.open();
  ASSERT_TRUE(until([&] { return attached->has_value(); }));
  settle();
  // A failed start normally leaves a retry 300 s away. The attach must notice, once its wait is
  // over, that the account is gone; the 600 s below would bring out a timer set regardless.
  EXPECT_EQ(clock_.pending(), 0u);
  clock_.advance(600s);
  EXPECT_EQ(fetches(), 0u);
  EXPECT_TRUE(requestsFor(kPrefs).empty()) << "no permission sync for a detached account";
}

TEST_F(NotificationCenterTest, PollNowAndDetach) {
  ASSERT_FALSE(runToEnd(center().pollNow()).error);
  EXPECT_FALSE(center().polling()) << "detached: nothing";
  attach();
  notifier_->hold.close();
  answerNotices(batch(Json::array({notice(1)}), 1));
  // This call ends while its poll still waits at the hold, so it starts the poll without waiting
  // for it.
  ASSERT_FALSE(runToEnd(center().pollNow()).error);
  ASSERT_TRUE(center().polling());
  ASSERT_FALSE(runToEnd(center().pollNow()).error);
  notifier_->hold.open();
  ASSERT_TRUE(until([&] { return !center().polling(); }));
  // One fetch is the attach's and one the first pollNow's; the call made during that poll added
  // none and left none queued.
  EXPECT_EQ(fetches(), 2u) << "one poll while one runs";
  ASSERT_FALSE(runToEnd(center().detach()).error);
  EXPECT_EQ(clock_.pending(), 0u);
  EXPECT_FALSE(center().accountId());
}

TEST_F(NotificationCenterTest, TheBadgeIsFetchedAgainEveryThirtySecondsWhileTheAppIsInFront) {
  attach();
  providers_.read(supportUnreadProvider);
  ASSERT_EQ(unreadFetches_, 1);
  clock_.advance(30s);
  // The timer discards the old badge and this read builds the new one, so without a read the count
  // would not rise.
  providers_.read(supportUnreadProvider);
  EXPECT_EQ(unreadFetches_, 2);
  lifecycle_.setState(LifecycleState::hidden);
  // Two periods of thirty seconds pass while hidden. The read after them still finds the badge of
  // before, so the count stays at 2.
  clock_.advance(60s);
  providers_.read(supportUnreadProvider);
  EXPECT_EQ(unreadFetches_, 2) << "not while hidden";
}

TEST_F(NotificationCenterTest, AClickWithoutAListenerWaitsAndIsTakenOnce) {
  attach();
  ASSERT_TRUE(notifier_->click);
  notifier_->click(NoticeTap{QStringLiteral("renew"), std::nullopt}.encode());
  // One place is kept for a click nobody hears: the second replaces the first, so "renew" is gone
  // and "url" is what gets taken.
  notifier_->click(NoticeTap{QStringLiteral("url"), QStringLiteral("https://example.org/a")}.encode());
  EXPECT_EQ(center().takePendingTap(), (NoticeTap{QStringLiteral("url"), QStringLiteral("https://example.org/a")}));
  EXPECT_EQ(center().takePendingTap(), std::nullopt);
  notifier_->click(NoticeTap{QStringLiteral("renew"), std::nullopt}.encode());
  ASSERT_FALSE(runToEnd(center().detach()).error);
  EXPECT_EQ(center().takePendingTap(), std::nullopt) << "a detach forgets it";

  std::vector<NoticeTap> heard;
  // Declared after heard and so destroyed before it, which cuts the connection while the vector
  // its slot writes to still exists.
  QObject listener;
  QObject::connect(&center(), &NotificationCenter::taps, &listener,
                   [&](const NoticeTap& tap) { heard.push_back(tap); });
  // Although the account is detached, the plug-in stays started and its clicks still reach a
  // listener.
  notifier_->click(NoticeTap{QStringLiteral("support"), std::nullopt}.encode());
  EXPECT_TRUE(heard.empty()) << "delivered from the event loop";
  ASSERT_TRUE(until([&] { return heard.size() == 1; }));
  EXPECT_EQ(heard[0].action, "support");
  // A click that went to a listener is not also kept, or it would be acted on twice.
  EXPECT_EQ(center().takePendingTap(), std::nullopt);
}

// The plug-in's start waits for the desktop's answer; whoever comes meanwhile
// shares it, and the click that launched the app arrives once it ran.
TEST_F(NotificationCenterTest, AStartThatWaitsIsSharedAndThenReadsTheLaunchingClick) {
  notifier_->launch = NoticeTap{QStringLiteral("support"), std::nullopt}.encode();
  notifier_->startHold.close();
  auto attached = std::make_shared<std::optional<testing::Outcome<void>>>();
  auto asked = std::make_shared<std::optional<testing::Outcome<QString>>>();
  testing::intoOutcome(center().attach(signedIn()), attached);
  testing::intoOutcome(center().requestPermission(), asked);
  settle();
  // Both callers wait, yet the plug-in was started once. A second start would show here already,
  // because the fake counts before it waits.
  EXPECT_EQ(notifier_->starts, 1);
  EXPECT_FALSE(*attached);
  EXPECT_FALSE(*asked);
  notifier_->startHold.open();
  ASSERT_TRUE(until([&] { return *attached && *asked; }));
  EXPECT_FALSE((*attached)->error);
  EXPECT_EQ((*asked)->value, QStringLiteral("granted"));
  EXPECT_EQ(notifier_->starts, 1);
  // The launch payload is read after the start and, with no listener connected, is kept like any
  // other click.
  EXPECT_EQ(center().takePendingTap(), (NoticeTap{QStringLiteral("support"), std::nullopt}));
  clock_.advance(0ms);
  ASSERT_TRUE(until([&] { return fetches() == 1; })) << "the first poll follows the start";
  // The permission's sync ends with its stored value: nothing stays in flight.
  ASSERT_TRUE(until([&] {
    return Preferences::open(dir_.path())->getString(NotificationCenter::permissionKey(kAccount)).has_value();
  }));
  ASSERT_TRUE(until([&] { return !center().polling(); }));
}

TEST(NoticeTapTest, DecodesOnlyAJsonObjectAndItsTexts) {
  struct Case {
    std::optional<QString> payload;
    std::optional<NoticeTap> tap;
  };
  for (const Case& c : {
           Case{std::nullopt, std::nullopt},
           Case{QStringLiteral("x"), std::nullopt},
           Case{QStringLiteral("[]"), std::nullopt},
           Case{QStringLiteral(R"({"action":5})"), NoticeTap{}},
           Case{QStringLiteral(R"({"action":"url","url":"https://a.example"})"),
                NoticeTap{QStringLiteral("url"), QStringLiteral("https://a.example")}},
       }) {
    // Text that is no JSON and JSON that is no object give no tap. An object whose action is not a
    // text still gives one, with its fields left empty.
    EXPECT_EQ(NoticeTap::decode(c.payload), c.tap) << (c.payload ? c.payload->toStdString() : "none");
  }
  // A tap without a link is written with an explicit null, and reading that back gives a tap
  // without a link again.
  const NoticeTap open{QStringLiteral("open"), std::nullopt};
  EXPECT_EQ(open.encode(), QStringLiteral(R"({"action":"open","url":null})"));
  EXPECT_EQ(NoticeTap::decode(open.encode()), open);
}

TEST_F(NotificationCenterTest, AnAssistantReplyIsOneLineOfAtMost180UnitsWithIdsThatCycle) {
  attach();
  // Replies become toasts when the app is not in front, so it has to leave the front before the
  // first one.
  lifecycle_.setState(LifecycleState::hidden);
  const std::shared_ptr<Preferences> held = Preferences::open(dir_.path());  // read once, not per reply
  const auto reply = [&](const QString& text) { ASSERT_FALSE(runToEnd(center().assistantReplied(text)).error); };
  const QString exact(180, QLatin1Char('a'));
  reply(exact);
  reply(QString(181, QLatin1Char('b')));
  reply(QStringLiteral("  one \n\t two   three  "));
  // A cut that would split a surrogate pair keeps the pair out.
  reply(QString(176, QLatin1Char('c')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QString(10, QLatin1Char('c')));
  ASSERT_EQ(notifier_->toasts.size(), 4u);
  EXPECT_EQ(notifier_->toasts[0].body, exact);
  // A text over 180 units is cut to 177 and gets one ellipsis character, 178 units in all; exactly
  // 180 pass unchanged.
  EXPECT_EQ(notifier_->toasts[1].body, QString(177, QLatin1Char('b')) + QChar(0x2026));
  EXPECT_EQ(notifier_->toasts[2].body, QStringLiteral("one two three"));
  // The emoji takes units 177 and 178, so a cut after 177 would leave half of it. The cut moves
  // back to 176, and the ellipsis follows.
  EXPECT_EQ(notifier_->toasts[3].body, QString(176, QLatin1Char('c')) + QChar(0x2026));
  EXPECT_EQ(notifier_->toasts[0].title, QStringLiteral("The assistant replied"));
  EXPECT_EQ(NoticeTap::decode(notifier_->toasts[0].payload), (NoticeTap{QStringLiteral("open"), std::nullopt}));
  // The reply ids step down by one from 1073741808, which is 2^30 - 16.
  EXPECT_EQ(notifier_->toasts[0].id, 1073741808);
  EXPECT_EQ(notifier_->toasts[1].id, 1073741807);
  // The replies up to the 1000th, each shown before its call returns.
  for (int i = 4; i < 1000; ++i) static_cast<void>(center().assistantReplied(QStringLiteral("x")));
  ASSERT_EQ(notifier_->toasts.size(), 1000u);
  // Four replies above and 996 in the loop make 1000, each with its own place in the cycle; this
  // next one begins it again with the first reply's id.
  reply(QStringLiteral("the 1001st"));
  EXPECT_EQ(notifier_->toasts.back().id, 1073741808);
}

TEST_F(NotificationCenterTest, NoAssistantReplyInFrontSignedOutOrSwitchedOff) {
  attach();
  struct Case {
    const char* name;
    LifecycleState state;
    bool signedIn;
    std::optional<bool> on;
    std::size_t shown;
  };
  // Not being in front is enough, as the inactive row shows. The signed-out row has its switch on,
  // so it is the missing session that stops the toast there.
  for (const Case& c : {Case{"in front", LifecycleState::resumed, true, std::nullopt, 0},
                        Case{"behind", LifecycleState::inactive, true, std::nullopt, 1},
                        Case{"signed out", LifecycleState::hidden, false, true, 0},
                        Case{"switched off", LifecycleState::hidden, true, false, 0},
                        Case{"switched on", LifecycleState::hidden, true, true, 1}}) {
    SCOPED_TRACE(c.name);
    notifier_->toasts.clear();
    lifecycle_.setState(c.state);
    auth_->set(c.signedIn ? AuthState(signedIn()) : AuthState(AuthUnauthenticated{}));
    std::shared_ptr<Preferences> store = Preferences::open(dir_.path());
    if (c.on) {
      store->set(NotificationCenter::kAssistantKey, *c.on);
    } else {
      // A switch that was not stored counts as on: the "behind" row has none and still shows its
      // toast.
      store->remove(NotificationCenter::kAssistantKey);
    }
    ASSERT_FALSE(runToEnd(center().assistantReplied(QStringLiteral("hello"))).error);
    EXPECT_EQ(notifier_->toasts.size(), c.shown);
  }
}

TEST_F(NotificationCenterTest, NoticeIdsThatDifferAboveBit29ShareOneToast) {
  // A toast id is the low thirty bits of the notice id: 5, 5 + 2^30 and 5 + 2^40 all give 5. The
  // last would not fit an int, and such notices replace one another on the desktop.
  answerNotices(
      batch(Json::array({notice(5), notice(5 + (std::int64_t{1} << 30)), notice(5 + (std::int64_t{1} << 40))}), 3));
  attach();
  EXPECT_EQ(toastIds(), (std::vector<int>{5, 5, 5}));
}

TEST_F(NotificationCenterTest, ThePermissionIsStoredOncePerAccountAndAgainAfterAFailure) {
  const auto stored = [&](std::int64_t account) {
    return Preferences::open(dir_.path())->getString(NotificationCenter::permissionKey(account));
  };
  // Answers the first request with 503 and is then used up, so the following ones get the
  // fixture's 200.
  service_.rule({{"path", kPrefs}, {"status", 503}, {"times", 1}});
  ASSERT_FALSE(runToEnd(center().syncPermission(signedIn())).error) << "never fails";
  ASSERT_EQ(requestsFor(kPrefs).size(), 1u);
  EXPECT_EQ(Json::parse(requestsFor(kPrefs)[0]["body"].get<std::string>()), (Json{{"permission", "granted"}}));
  // The stored value records that the service has been told. It stays absent after the failure,
  // which is what makes the next question send the permission again.
  EXPECT_FALSE(stored(kAccount));
  // Failed: the next question asks again, then nothing more.
  ASSERT_FALSE(runToEnd(center().askOnce(AuthState(signedIn()))).error);
  EXPECT_EQ(requestsFor(kPrefs).size(), 2u);
  EXPECT_EQ(stored(kAccount), "granted");
  // The value is stored now, so neither this question nor the attach after it sends anything, and
  // the count stays at 2.
  ASSERT_FALSE(runToEnd(center().askOnce(AuthState(signedIn()))).error);
  attach();
  EXPECT_EQ(requestsFor(kPrefs).size(), 2u);
  // Another account has its own.
  auth_->set(signedIn(kOther));
  attach(kOther);
  ASSERT_TRUE(until([&] { return requestsFor(kPrefs).size() == 3; }));
  // Waits for the value and not just for the request, so the sync has finished before the fixture
  // is taken down.
  ASSERT_TRUE(until([&] { return stored(kOther).has_value(); }));
}

// The test environment as a test sets it, until the test ends however it
// ends.
struct TestEnvironmentAs {
  // Ties the override to a scope, because a failed ASSERT returns from the test at once; the
  // destructor then still removes it for the tests that follow.
  explicit TestEnvironmentAs(bool value) { overrideTestEnvironment(value); }
  ~TestEnvironmentAs() { overrideTestEnvironment(std::nullopt); }
};

TEST_F(NotificationCenterTest, TheTestEnvironmentKeepsAttachTheQuestionAndRepliesStill) {
  // Held in an optional so that the test can end the environment before its checks. Work that had
  // merely been put off would then run in settle() and show up.
  std::optional<TestEnvironmentAs> environment(std::in_place, true);
  ASSERT_FALSE(runToEnd(center().attach(signedIn())).error);
  ASSERT_FALSE(runToEnd(center().askOnce(AuthState(signedIn()))).error);
  lifecycle_.setState(LifecycleState::hidden);
  ASSERT_FALSE(runToEnd(center().assistantReplied(QStringLiteral("hi"))).error);
  environment.reset();
  settle();
  EXPECT_FALSE(center().accountId());
  EXPECT_EQ(clock_.pending(), 0u);
  EXPECT_EQ(notifier_->starts, 0);
  EXPECT_TRUE(notifier_->toasts.empty());
  EXPECT_TRUE(requestsFor(kPrefs).empty());
}

TEST_F(NotificationCenterTest, PermissionRequestAndTheSwitches) {
  notifier_->startFails = true;
  // A plug-in that does not start makes the answer "unknown" instead of an error, and the next
  // request tries the start again.
  EXPECT_EQ(runToEnd(center().requestPermission()).value, QStringLiteral("unknown"));
  notifier_->startFails = false;
  EXPECT_EQ(runToEnd(center().requestPermission()).value, QStringLiteral("granted"));
  EXPECT_EQ(center().permission(), QStringLiteral("granted"));
  EXPECT_FALSE(center().openSystemSettings());

  service_.rule({{"path", kPrefs}, {"method", "GET"}, {"body", R"({"prefs":{"assistant":false}})"}});
  const auto loaded = runToEnd(center().loadPrefs(signedIn()));
  ASSERT_FALSE(loaded.error);
  EXPECT_FALSE(loaded.value->on());
  // Loading also copies the assistant's switch into the local preferences, under the key that
  // decides whether a reply is shown as a toast.
  EXPECT_EQ(Preferences::open(dir_.path())->get(NotificationCenter::kAssistantKey), Preferences::Value(false));
  service_.rule({{"path", kPrefs}, {"method", "PUT"}, {"body", R"({"prefs":{"assistant":true}})"}});
  const auto saved = runToEnd(center().savePrefs(signedIn(), {{QStringLiteral("assistant"), true}}));
  ASSERT_FALSE(saved.error);
  // Saving updates the local copy as well, here from false to true, so replies follow the new
  // switch without another load.
  EXPECT_EQ(Preferences::open(dir_.path())->get(NotificationCenter::kAssistantKey), Preferences::Value(true));
  service_.rule({{"path", kPrefs}, {"method", "GET"}, {"status", 500}});
  // Unlike the permission's sync, which keeps its failures to itself, loading the switches passes
  // them on to the caller.
  EXPECT_TRUE(runToEnd(center().loadPrefs(signedIn())).error) << "failures reach the sheet";
}

}  // namespace
}  // namespace kalo::app
