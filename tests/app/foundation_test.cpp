#include "app/core/app_info.h"
#include "app/core/async/cancel_token.h"
#include "app/core/async/shared_task.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

TEST(AuthState, CopyWithKeepsTheSignInAndReplacesBothTokens) {
  const AuthAuthenticated signedIn(LoginMethod::email, Account{7, "a@b.c", true, false}, "access", "refresh");
  const AuthAuthenticated renewed = signedIn.copyWith("access2", "refresh2");
  EXPECT_EQ(renewed.loginMethod(), LoginMethod::email);
  EXPECT_EQ(renewed.account(), signedIn.account());
  EXPECT_EQ(renewed.accessToken(), "access2");
  EXPECT_EQ(renewed.refreshToken(), "refresh2");
  EXPECT_EQ(loginMethodName(LoginMethod::telegram), "telegram");
}

TEST(AppInfo, SplitsTheProductVersionAtThePlus) {
  EXPECT_EQ(AppInfo::productVersion(), "0.3.20+71");
  EXPECT_EQ(AppInfo::version(), "0.3.20");
  EXPECT_EQ(AppInfo::build(), "71");
  EXPECT_TRUE(AppInfo::dataFolder().endsWith("/Ombra Networks LLC/Kalo Brio"));
}

TEST(Preferences, KeepsKeysInTheOrderFirstAddedAcrossReopening) {
  QTemporaryDir dir;
  auto store = Preferences::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("b", 1));
  ASSERT_TRUE(store->set("a", "x"));
  ASSERT_TRUE(store->set("b", 2));  // keeps its place
  ASSERT_TRUE(store->remove("missing"));
  auto reopened = Preferences::open(dir.path());
  EXPECT_EQ(reopened->keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*reopened->get("b"), 2);
  EXPECT_EQ(reopened->getString("a"), "x");
  EXPECT_EQ(reopened->getString("b"), std::nullopt);  // not a text
}

TEST(Preferences, TwoStoresOnOneFileKeepEachOthersKeys) {
  QTemporaryDir dir;
  auto first = Preferences::open(dir.path());
  auto second = Preferences::open(dir.path());
  ASSERT_TRUE(second->set("x", 1));
  ASSERT_TRUE(first->set("y", 2));
  ASSERT_TRUE(first->remove("missing"));
  EXPECT_EQ(Preferences::open(dir.path())->keys(), (std::vector<std::string>{"x", "y"}));
}

TEST(Preferences, RefusesAValueItCannotWrite) {
  QTemporaryDir dir;
  auto store = Preferences::open(dir.path());
  EXPECT_FALSE(store->set("bad", std::string("\xff\xfe")));  // not UTF-8
  EXPECT_TRUE(store->keys().empty());
}

TEST(Preferences, LeavesAnUnreadableFileAsItIs) {
  QTemporaryDir dir;
  const QString path = dir.filePath("preferences.json");
  for (const QByteArray& bytes : {QByteArray("{\"a\":"), QByteArray("[1,2]"), QByteArray("")}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    QString error;
    EXPECT_FALSE(Preferences::open(dir.path(), &error)) << bytes.constData();
    EXPECT_FALSE(error.isEmpty());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);
  }
}

TEST(Preferences, AFailedWriteLeavesTheStoreAsItWas) {
  QTemporaryDir dir;
  auto store = Preferences::open(dir.path() + "/inner");
  ASSERT_TRUE(store->set("kept", true));
  // The folder gives way to a plain file: no write can succeed now.
  QDir(dir.path() + "/inner").removeRecursively();
  QFile blocker(dir.path() + "/inner");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  QString error;
  EXPECT_FALSE(store->set("lost", true, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(store->keys(), std::vector<std::string>{"kept"});
}

struct Recorder {
  Recorder(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  ~Recorder() { log->push_back("dispose " + name); }
  std::vector<std::string>* log;
  std::string name;
};

TEST(ProviderContainer, CreatesOnFirstReadAndDisposesInReverseOrder) {
  std::vector<std::string> log;
  Provider<Recorder> first{[&](ProviderContainer&) {
    log.push_back("create first");
    return std::make_unique<Recorder>(&log, "first");
  }};
  Provider<Recorder> second{[&](ProviderContainer& c) {
    c.read(first);  // built on top of the first
    log.push_back("create second");
    return std::make_unique<Recorder>(&log, "second");
  }};
  {
    ProviderContainer container;
    EXPECT_TRUE(log.empty());
    Recorder& a = container.read(second);
    EXPECT_EQ(&a, &container.read(second));
    EXPECT_EQ(log, (std::vector<std::string>{"create first", "create second"}));
    log.clear();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"dispose second", "dispose first"}));
}

class Counter : public StateNotifier<int> {
 public:
  Counter() : StateNotifier<int>(0) {}
  void bump() { setState(state() + 1); }
};

TEST(ProviderContainer, OverridesAndListensToNotifiers) {
  Provider<Counter> counter{[](ProviderContainer&) { return std::make_unique<Counter>(); }};
  ProviderContainer container;
  container.override(counter, [](ProviderContainer&) {
    auto c = std::make_unique<Counter>();
    c->bump();
    return c;
  });
  QObject listener;
  std::vector<int> seen;
  Counter& c = container.listen(counter, &listener, [&] { seen.push_back(container.read(counter).state()); });
  EXPECT_EQ(c.state(), 1);  // the override made it
  c.bump();
  EXPECT_EQ(seen, std::vector<int>{2});
}

// Work the test finishes by hand.
QCoro::Task<int> finishedBy(Completion& trigger, int value, int* started) {
  ++*started;
  co_await trigger;
  if (value < 0) throw std::runtime_error("failed");
  co_return value;
}

// Whether `task` ends with an exception (QCoro::waitFor cannot carry one).
QCoro::Task<bool> throws(QCoro::Task<int> task) {
  try {
    co_await std::move(task);
  } catch (const std::runtime_error&) {
    co_return true;
  }
  co_return false;
}

TEST(SharedTask, HandsOneRunsResultToEveryCallerWhileItRuns) {
  SharedTask<int> shared;
  int started = 0;
  auto trigger = std::make_unique<Completion>();
  auto start = [&] { return finishedBy(*trigger, 5, &started); };
  QCoro::Task<int> a = shared.run(start);
  QCoro::Task<int> b = shared.run(start);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(shared.running());
  trigger->finish();
  EXPECT_EQ(QCoro::waitFor(std::move(a)), 5);
  EXPECT_EQ(QCoro::waitFor(std::move(b)), 5);

  // After the end a new run starts; its exception reaches every caller.
  trigger = std::make_unique<Completion>();
  auto failing = [&] { return finishedBy(*trigger, -1, &started); };
  QCoro::Task<int> c = shared.run(failing);
  QCoro::Task<int> d = shared.run(failing);
  EXPECT_EQ(started, 2);
  trigger->finish();
  EXPECT_TRUE(QCoro::waitFor(throws(std::move(c))));
  EXPECT_TRUE(QCoro::waitFor(throws(std::move(d))));
}

QCoro::Task<> finishedByNothing(Completion& trigger, int* started) {
  ++*started;
  co_await trigger;
}

TEST(SharedTask, SharesWorkWithoutAValueToo) {
  SharedTask<void> shared;
  int started = 0;
  Completion trigger;
  bool a = false, b = false;
  auto waitA = [&]() -> QCoro::Task<> {
    co_await shared.run([&] { return finishedByNothing(trigger, &started); });
    a = true;
  };
  auto waitB = [&]() -> QCoro::Task<> {
    co_await shared.run([&] { return finishedByNothing(trigger, &started); });
    b = true;
  };
  waitA();
  waitB();
  EXPECT_EQ(started, 1);
  trigger.finish();
  EXPECT_TRUE(a && b);

  VirtualClock clock;
  AppClock::install(&clock);
  Completion never;
  std::optional<std::optional<std::monostate>> result;
  auto timed = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedByNothing(never, &started), 100ms); };
  timed();
  clock.advance(100ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  AppClock::install(nullptr);
  never.finish();
}

TEST(WithTimeout, GivesUpAtItsLimitInVirtualTimeWhileTheWorkGoesOn) {
  VirtualClock clock;
  AppClock::install(&clock);
  int started = 0;
  Completion trigger;
  std::optional<std::optional<int>> result;
  auto waiting = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedBy(trigger, 9, &started), 2000ms); };
  waiting();
  clock.advance(1999ms);
  EXPECT_FALSE(result.has_value());
  clock.advance(1ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  trigger.finish();  // the work still ends cleanly

  Completion quick;
  result.reset();
  auto quickWait = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedBy(quick, 3, &started), 2000ms); };
  quickWait();
  quick.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 3);
  AppClock::install(nullptr);
}

TEST(CancelToken, WakesEveryWaiterOnceAndLateComersAtOnce) {
  CancelToken token;
  CancelToken copy = token;
  QObject context;
  int woken = 0;
  token.whenCancelled(&context, [&] { ++woken; });
  copy.cancel();
  copy.cancel();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(token.isCancelled());
  token.whenCancelled(&context, [&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace kalo::app
