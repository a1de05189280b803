/*
 * Drives the app's base layer through small cases whose order of events the test decides.
 * Asynchronous work suspends on a Completion; the test looks at what has happened so far, finishes
 * the Completion and then reads the outcome. Timed cases install a VirtualClock as the
 * process-wide AppClock and put nullptr back afterwards, because later tests share that setting.
 * Provider cases write creations and disposals to a string log, so lifetimes are compared as plain
 * sequences. Factories, waiters and recorders refer to locals of the test, which therefore have to
 * outlive them.
 */
#include "app/core/app_info.h"
#include "app/core/async/cancel_token.h"
#include "app/core/async/shared_task.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/core/i18n/app_lang.h"
#include "tests/app/log_capture.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// The expected values are literals, so a change of product version has to be repeated here:
// "0.3.20+71" splits into "0.3.20" and "71", and the plus belongs to neither part.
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
  // Removing an absent key counts as success, so callers need not check for it first.
  ASSERT_TRUE(store->remove("missing"));
  store.reset();  // nobody holds it: the next open reads the file
  auto reopened = Preferences::open(dir.path());
  EXPECT_EQ(reopened->keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*reopened->get("b"), 2);
  EXPECT_EQ(reopened->getString("a"), "x");
  EXPECT_EQ(reopened->getString("b"), std::nullopt);  // not a text
}

// Both handles write in turn. If each worked from its own snapshot, the later write of "y" would
// drop "x"; the expected order x, y follows the writes, not the order of opening.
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
  // A refused value leaves no key behind, so what the store lists stays within what it can write.
  EXPECT_TRUE(store->keys().empty());
}

// Damage is not an error for the caller: open still succeeds with no keys and the store accepts
// writes. The inputs include an object cut off midway and an array, which is valid JSON but has no
// keys to offer.
TEST(Preferences, MovesADamagedFileAsideAndStoresTheChoiceAgain) {
  for (const QByteArray& bytes : {QByteArray(""), QByteArray("{\"a\":"), QByteArray("[1,2]"), QByteArray::fromHex("00ff")}) {
    QTemporaryDir dir;
    const QString path = dir.filePath("preferences.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // Made inside the loop and before open, so the counts below start from zero for this input and
    // include the message logged while opening.
    testing::LogCapture log;
    QString error;
    {
      // The inner scope lets go of the store, so the open after it has to read the file instead of
      // sharing this object.
      auto store = Preferences::open(dir.path(), &error);
      ASSERT_TRUE(store) << error.toStdString();
      EXPECT_TRUE(store->keys().empty());
      ASSERT_TRUE(store->set(kLangOverrideKey, "en"));
    }
    // Nothing is destroyed: the damaged bytes wait beside the fresh file.
    const QStringList aside = QDir(dir.path()).entryList({"preferences.json.damaged-*"}, QDir::Files);
    // Exactly one copy is required, and the assertion also guards first() below against an empty
    // list.
    ASSERT_EQ(aside.size(), 1) << bytes.toHex().constData();
    QFile kept(dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), bytes);
    EXPECT_EQ(log.count("moved to"), 1);
    // The next start reads the stored choice and says nothing more.
    EXPECT_EQ(Preferences::open(dir.path())->getString(kLangOverrideKey), "en");
    EXPECT_EQ(log.count("moved to"), 1);
  }
}

TEST(Preferences, ADamagedFileNeverCostsTheLanguageChoice) {
  QTemporaryDir dir;
  QFile file(dir.filePath("preferences.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();  // empty, as a crash mid-write can leave it
  auto open = [&] { return Preferences::open(dir.path()); };
  // The notifier gets a function that opens the store, not a store, so the damaged file is first
  // met when the notifier or the loader calls it.
  AppLangNotifier notifier(open);
  notifier.choose(AppLang::zh);
  // choose() stores its value from the event loop, not inside the call, so without this turn the
  // load below would have nothing to find.
  QCoreApplication::processEvents();
  // The locale offered is Russian, so zh can only come from the stored choice.
  EXPECT_EQ(QCoro::waitFor(loadAppLang(open, [] { return QLocale("ru_RU"); })), AppLang::zh);
  // The current language is process-wide; Russian is put back for the tests that follow.
  setCurrentLang(AppLang::ru);
}

TEST(Preferences, OneStorePerFileSoEveryReaderSeesEveryWrite) {
  QTemporaryDir dir;
  auto reader = Preferences::open(dir.path());
  // The added "/." spells the same folder differently, so sharing has to go by the resolved
  // location and not by the text of the path.
  auto writer = Preferences::open(dir.path() + "/.");
  EXPECT_EQ(reader.get(), writer.get());
  ASSERT_TRUE(writer->set("seen", true));
  EXPECT_EQ(reader->get("seen"), Preferences::Value(true));
}

TEST(Preferences, AFileThatCannotBeReadAtAllIsLeftAsItIs) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("preferences.json"));  // no file to read, nothing damaged to keep
  // The nested folder is a marker: it would vanish if open deleted or replaced what stands under
  // the file's name.
  ASSERT_TRUE(QDir(dir.filePath("preferences.json")).mkdir("inside"));
  QString error;
  // Unlike damaged contents, an unreadable path yields a null store and an error text, so callers
  // must check the result before using it.
  EXPECT_FALSE(Preferences::open(dir.path(), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(QFileInfo(dir.filePath("preferences.json/inside")).isDir());
  EXPECT_TRUE(QDir(dir.path()).entryList({"*.damaged-*"}).isEmpty());
}

TEST(Preferences, AFailedWriteLeavesTheStoreAsItWas) {
  QTemporaryDir dir;
  // The folder "inner" does not exist yet; the store has to create it by the time the first set
  // succeeds.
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
  // The failed key is absent from memory too, so readers never see a value that did not reach the
  // disk.
  EXPECT_EQ(store->keys(), std::vector<std::string>{"kept"});
}

// Logs its own destruction, which makes the moment and order of disposal visible. It does not own
// the log, so the vector must be declared before the container that holds the recorder.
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
    // The inner scope ends the container while the log is still alive to receive the disposals.
    ProviderContainer container;
    EXPECT_TRUE(log.empty());
    // Reading second runs its factory, which reads first, so "create first" is logged before
    // "create second" although the test never asks for first itself.
    Recorder& a = container.read(second);
    EXPECT_EQ(&a, &container.read(second));
    EXPECT_EQ(log, (std::vector<std::string>{"create first", "create second"}));
    log.clear();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"dispose second", "dispose first"}));
}

// A notifier that counts from 0; bump goes through setState, which is what informs listeners.
class Counter : public StateNotifier<int> {
 public:
  Counter() : StateNotifier<int>(0) {}
  void bump() { setState(state() + 1); }
};

TEST(ProviderContainer, OverridesAndListensToNotifiers) {
  Provider<Counter> counter{[](ProviderContainer&) { return std::make_unique<Counter>(); }};
  ProviderContainer container;
  // Set before the first read. The replacement bumps once before returning, so a state of 1
  // instead of 0 proves which factory ran.
  container.override(counter, [](ProviderContainer&) {
    auto c = std::make_unique<Counter>();
    c->bump();
    return c;
  });
  QObject listener;
  std::vector<int> seen;
  // listen creates the notifier if needed and returns it. The callback does not run for the state
  // already there, so the 1 is never recorded and the first entry is the 2 from the later bump.
  Counter& c = container.listen(counter, &listener, [&] { seen.push_back(container.read(counter).state()); });
  EXPECT_EQ(c.state(), 1);  // the override made it
  c.bump();
  EXPECT_EQ(seen, std::vector<int>{2});
}

// Work the test finishes by hand.
QCoro::Task<int> finishedBy(Completion& trigger, int value, int* started) {
  // Counted before the first suspension, so the counter shows that the body was entered even while
  // the trigger is still open.
  ++*started;
  co_await trigger;
  // A negative value selects failure, and the throw comes after the wait, so callers have time to
  // join the run before it fails.
  if (value < 0) throw std::runtime_error("failed");
  co_return value;
}

// Whether `task` ends with an exception (QCoro::waitFor cannot carry one).
QCoro::Task<bool> throws(QCoro::Task<int> task) {
  // The task is taken by value and so lives in this coroutine's frame until the wait is over.
  // Exceptions of other types are not turned into a result.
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
  // Held by pointer because a Completion is used for one round here; the second round puts a new
  // one in its place.
  auto trigger = std::make_unique<Completion>();
  auto start = [&] { return finishedBy(*trigger, 5, &started); };
  QCoro::Task<int> a = shared.run(start);
  // Joins the run that is already waiting: its start function is not called, which is why the
  // counter stays at 1.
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
  // One start from the first round and one from this round; the call for d joined c's run.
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
  // The lambda is kept in a named variable because a coroutine lambda reaches its captures through
  // the closure object, which must still exist when the body resumes.
  auto waitA = [&]() -> QCoro::Task<> {
    co_await shared.run([&] { return finishedByNothing(trigger, &started); });
    a = true;
  };
  auto waitB = [&]() -> QCoro::Task<> {
    co_await shared.run([&] { return finishedByNothing(trigger, &started); });
    b = true;
  };
  // The returned task is dropped on purpose: the body runs up to its first suspension at once and
  // carries on by itself when the trigger finishes.
  waitA();
  waitB();
  EXPECT_EQ(started, 1);
  trigger.finish();
  // Both flags are set without a turn of the event loop, so finish() resumes the waiters before it
  // returns.
  EXPECT_TRUE(a && b);

  VirtualClock clock;
  AppClock::install(&clock);
  Completion never;
  // The outer optional tells whether the wait has ended, the inner one whether the work made it in
  // time. Work without a value yields a monostate, so success still differs from a timeout.
  std::optional<std::optional<std::monostate>> result;
  auto timed = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedByNothing(never, &started), 100ms); };
  timed();
  clock.advance(100ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  AppClock::install(nullptr);
  // The work outlived its time limit and is still suspended; finishing it here lets it end
  // normally instead of being abandoned when the Completion is destroyed.
  never.finish();
}

TEST(WithTimeout, GivesUpAtItsLimitInVirtualTimeWhileTheWorkGoesOn) {
  VirtualClock clock;
  AppClock::install(&clock);
  int started = 0;
  Completion trigger;
  // Empty outside means still waiting; a present outer value holding nullopt means the limit was
  // reached.
  std::optional<std::optional<int>> result;
  auto waiting = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedBy(trigger, 9, &started), 2000ms); };
  waiting();
  clock.advance(1999ms);
  EXPECT_FALSE(result.has_value());
  // 1999 + 1 = 2000 ms: the limit itself counts as run out, one millisecond earlier does not.
  clock.advance(1ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  trigger.finish();  // the work still ends cleanly

  Completion quick;
  // Cleared so the timeout of the first half cannot pass for an answer in the second.
  result.reset();
  auto quickWait = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedBy(quick, 3, &started), 2000ms); };
  quickWait();
  // The clock is not advanced in this half, so the result arrives from the work alone.
  quick.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 3);
  AppClock::install(nullptr);
}

TEST(CancelToken, WakesEveryWaiterOnceAndLateComersAtOnce) {
  CancelToken token;
  // Copies share one cancellation, so cancelling the copy reaches the callback registered on the
  // original.
  CancelToken copy = token;
  QObject context;
  int woken = 0;
  token.whenCancelled(&context, [&] { ++woken; });
  copy.cancel();
  // A repeated cancel does nothing, hence a count of 1.
  copy.cancel();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(token.isCancelled());
  // Registering after the cancel runs the callback within this call, raising the count to 2;
  // callers must be ready for that.
  token.whenCancelled(&context, [&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

QCoro::Task<int> throwsAtOnce() {
  throw std::runtime_error("failed before it began");
  // Never reached, but its presence makes the function a coroutine, so the exception is stored in
  // the returned task instead of leaving the call.
  co_return 0;
}

TEST(SharedTask, AStartThatThrowsBeforeItsFirstSuspensionFailsItsCallerAndLeavesNothingRunning) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<int>()> start;
  };
  // The first start has no co_return and is an ordinary function, so it throws before there is a
  // task. The second hands out a task that has already failed. Both must look the same to the
  // caller.
  for (const Case& c : std::vector<Case>{
           {"throws instead of handing out work", []() -> QCoro::Task<int> { throw std::runtime_error("no start"); }},
           {"a coroutine that throws at once", [] { return throwsAtOnce(); }},
       }) {
    SharedTask<int> shared;
    // Wrapping the call in a coroutine turns an exception from either path into a failed task,
    // which throws() can await.
    auto caller = [&]() -> QCoro::Task<int> { co_return co_await shared.run(c.start); };
    EXPECT_TRUE(QCoro::waitFor(throws(caller()))) << c.name;
    // If the failed run still counted as running, the next call would join it and never start its
    // own work.
    EXPECT_FALSE(shared.running()) << c.name;
    // The next call starts afresh and gets its own result.
    int started = 0;
    Completion trigger;
    std::optional<int> got;
    auto waiting = [&]() -> QCoro::Task<> { got = co_await shared.run([&] { return finishedBy(trigger, 4, &started); }); };
    waiting();
    EXPECT_EQ(started, 1) << c.name;
    trigger.finish();
    EXPECT_EQ(got, 4) << c.name;
  }
}

TEST(Completion, DestroyedWithWaitersFailsThemInsteadOfLeavingThemSuspended) {
  auto completion = std::make_unique<Completion>();
  std::vector<std::string> outcomes;
  // The name is taken by value so that it lives in the coroutine's frame across the suspension.
  auto waiter = [&](std::string name) -> QCoro::Task<> {
    try {
      co_await *completion;
      outcomes.push_back(name + " finished");
    } catch (const CompletionAbandoned&) {
      outcomes.push_back(name + " abandoned");
    }
  };
  waiter("a");
  waiter("b");
  EXPECT_TRUE(outcomes.empty());
  // Destruction resumes the waiters with CompletionAbandoned, in the order they began to wait,
  // before reset() returns.
  completion.reset();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"a abandoned", "b abandoned"}));
}

TEST(CancelToken, AWaitEndsOnCancelAndAtOnceWhenAlreadyCancelled) {
  CancelToken token;
  bool woken = false;
  auto waiting = [&]() -> QCoro::Task<> {
    co_await CancelToken(token).wait();  // the copy it was asked on is gone at once
    woken = true;
  };
  waiting();
  EXPECT_FALSE(woken);
  // The waiter is resumed inside cancel(), so the flag can be checked without a turn of the event
  // loop.
  token.cancel();
  EXPECT_TRUE(woken);
  bool late = false;
  auto lateWait = [&]() -> QCoro::Task<> {
    co_await token.wait();
    late = true;
  };
  // On a cancelled token the wait finishes within the call; nothing later would wake it.
  lateWait();
  EXPECT_TRUE(late);
}

// Keeps a virtual clock installed for one test. The destructor body runs before the member is
// destroyed and also after a failed assertion, so AppClock is never left pointing at a dead clock.
class VirtualTime : public ::testing::Test {
 protected:
  VirtualTime() { AppClock::install(&clock_); }
  ~VirtualTime() override { AppClock::install(nullptr); }
  VirtualClock clock_;
};

TEST_F(VirtualTime, ASleepRunsOutOrEndsEarlyOnCancel) {
  std::vector<std::string> log;
  auto sleeper = [&](std::string name, CancelToken token) -> QCoro::Task<> {
    // sleep yields true when the time has passed and false when the token ended it early.
    const bool ranOut = co_await AppClock::instance().sleep(1000ms, token);
    log.push_back(name + (ranOut ? " ran out" : " cancelled"));
  };
  CancelToken quiet, cancelled, early;
  early.cancel();
  sleeper("quiet", quiet);
  sleeper("cancelled", cancelled);
  // Its token was cancelled beforehand, so this sleeper logs its line before the call returns,
  // ahead of the two started earlier.
  sleeper("early", early);
  EXPECT_EQ(log, std::vector<std::string>{"early cancelled"});
  clock_.advance(400ms);
  cancelled.cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"early cancelled", "cancelled cancelled"}));
  // 400 + 599 = 999 ms, one short of the 1000 ms sleep, so the quiet sleeper must not have woken
  // yet.
  clock_.advance(599ms);
  EXPECT_EQ(log.size(), 2u);
  clock_.advance(1ms);
  EXPECT_EQ(log.back(), "quiet ran out");
  quiet.cancel();  // after the end: nothing more
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(VirtualTime, TheMonotonicReadingIgnoresChangesOfTheWallClock) {
  const std::int64_t wall = clock_.nowMs();
  const std::int64_t start = clock_.monotonicMs();
  bool fired = false;
  QObject context;
  clock_.singleShot(500ms, &context, [&] { fired = true; });
  clock_.setWallClock(wall - 3'600'000);  // the user sets the clock back an hour
  EXPECT_EQ(clock_.monotonicMs(), start);
  clock_.advance(500ms);
  EXPECT_TRUE(fired);  // the timer ran on the monotonic reading
  EXPECT_EQ(clock_.monotonicMs(), start + 500);
  // Advancing moves both readings by the same amount, the wall clock from wherever it was last
  // set.
  EXPECT_EQ(clock_.nowMs(), wall - 3'600'000 + 500);
}

TEST(AppClock, BothClocksFireATimerWithoutAContextAndDropOneWhoseContextWent) {
  VirtualClock virtualClock;
  // The first entry is the system clock only while nothing is installed, so this relies on earlier
  // tests having put nullptr back.
  for (AppClock* clock : {&AppClock::instance(), static_cast<AppClock*>(&virtualClock)}) {
    int withoutContext = 0, goneContext = 0;
    auto context = std::make_unique<QObject>();
    clock->singleShot(0ms, nullptr, [&] { ++withoutContext; });
    clock->singleShot(0ms, context.get(), [&] { ++goneContext; });
    // Neither clock has had a chance to fire yet, so the context is gone before the timer is due;
    // running its callback anyway would touch a dead receiver in real use.
    context.reset();
    if (clock == &virtualClock) {
      virtualClock.advance(0ms);
    } else {
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(withoutContext, 1) << (clock == &virtualClock ? "virtual" : "system");
    EXPECT_EQ(goneContext, 0) << (clock == &virtualClock ? "virtual" : "system");
  }
  const std::int64_t a = AppClock::instance().monotonicMs();
  // Two readings may fall in the same millisecond, so equality is allowed; going backwards is not.
  EXPECT_GE(AppClock::instance().monotonicMs(), a);
}

struct Session {
  explicit Session(qint64 id) : accountId(id) {}
  qint64 accountId;
};

TEST(ProviderContainer, AFamilyKeepsOneObjectPerKey) {
  int made = 0;
  ProviderFamily<Session, qint64> sessions{[&](ProviderContainer&, const qint64& id) {
    ++made;
    return std::make_unique<Session>(id);
  }};
  ProviderContainer container;
  Session& one = container.read(sessions, qint64{1});
  EXPECT_EQ(&one, &container.read(sessions, qint64{1}));
  Session& two = container.read(sessions, qint64{2});
  EXPECT_NE(&one, &two);
  EXPECT_EQ(two.accountId, 2);
  // Three reads but two keys, so the factory ran twice.
  EXPECT_EQ(made, 2);
  // An override changes how later objects are made; those that already exist stay until they are
  // invalidated.
  container.override(sessions, [](ProviderContainer&, const qint64& id) { return std::make_unique<Session>(id * 10); });
  // Destroys the object behind `two`, so that reference must not be used from here on.
  container.invalidate(sessions, qint64{2});
  EXPECT_EQ(container.read(sessions, qint64{2}).accountId, 20);  // made afresh, by the override
  EXPECT_EQ(&one, &container.read(sessions, qint64{1}));          // the other key untouched
}

TEST(ProviderContainer, InvalidationDisposesTheObjectAndWhatWasBuiltOnItNewestFirst) {
  std::vector<std::string> log;
  Provider<Recorder> base{[&](ProviderContainer&) {
    log.push_back("create base");
    return std::make_unique<Recorder>(&log, "base");
  }};
  Provider<Recorder> upper{[&](ProviderContainer& c) {
    // Reading another provider inside a factory is what records the dependency that invalidation
    // follows later.
    c.read(base);
    log.push_back("create upper");
    return std::make_unique<Recorder>(&log, "upper");
  }};
  Provider<Recorder> apart{[&](ProviderContainer&) {
    log.push_back("create apart");
    return std::make_unique<Recorder>(&log, "apart");
  }};
  ProviderContainer container;
  container.read(upper);
  container.read(apart);
  log.clear();
  container.invalidate(base);
  // What was built on base goes first, so its destructor can still use base. The unrelated
  // provider is left alone.
  EXPECT_EQ(log, (std::vector<std::string>{"dispose upper", "dispose base"}));
  // Providers are identified by address, so they must stay in place as long as the container knows
  // them.
  EXPECT_FALSE(container.created(&upper));
  EXPECT_TRUE(container.created(&apart));
  log.clear();
  container.read(upper);
  // Reading upper rebuilds the whole chain, starting with what it depends on.
  EXPECT_EQ(log, (std::vector<std::string>{"create base", "create upper"}));
  container.invalidate(base);
  log.clear();
  container.invalidate(base);  // nothing left to dispose
  EXPECT_TRUE(log.empty());
}

class Level : public StateNotifier<int> {
 public:
  explicit Level(int start) : StateNotifier<int>(start) {}
  void set(int next) { setState(next); }
};

TEST(ProviderContainer, AListenerHearsThePreviousAndTheNewStateAndFollowsAnInvalidation) {
  // The factory captures this by reference, so changing it later decides the state of the next
  // object made.
  int nextStart = 1;
  Provider<Level> level{[&](ProviderContainer&) { return std::make_unique<Level>(nextStart); }};
  ProviderContainer container;
  QObject listener;
  std::vector<std::pair<int, int>> heard;
  container.listen(level, &listener, [&](const int& previous, const int& next) { heard.emplace_back(previous, next); });
  container.read(level).set(5);
  container.read(level).set(5);  // no change
  nextStart = 9;
  container.invalidate(level);  // a listener keeps it alive: made again at once
  EXPECT_TRUE(container.created(&level));
  // The level is read afresh because a reference taken before the invalidation would point at the
  // destroyed object.
  container.read(level).set(3);
  // The repeated 5 adds no entry. The remake is reported as 5 to 9, across two objects, and 9 to 3
  // shows that the listener moved to the new one.
  EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{1, 5}, {5, 9}, {9, 3}}));
}

TEST(ProviderContainer, ACycleIsAClearErrorAndLeavesTheContainerUsable) {
  // The first factory has to name a provider declared after it, so it goes through this pointer,
  // which must be set before the first read.
  Provider<Recorder>* second = nullptr;
  std::vector<std::string> log;
  Provider<Recorder> first{[&](ProviderContainer& c) {
    c.read(*second);
    return std::make_unique<Recorder>(&log, "first");
  }, "first"};
  Provider<Recorder> secondProvider{[&](ProviderContainer& c) {
    c.read(first);
    return std::make_unique<Recorder>(&log, "second");
  }, "second"};
  second = &secondProvider;
  ProviderContainer container;
  try {
    container.read(first);
    FAIL() << "no cycle reported";
  } catch (const ProviderCycle& cycle) {
    // The message lists the path by the names given to the providers, ending with the one asked
    // for again while still being created.
    EXPECT_STREQ(cycle.what(), "provider cycle: first -> second -> first needs itself to be created");
  }
  // The failed creation leaves no half-made entry, and the container can go on to create other
  // providers.
  EXPECT_FALSE(container.created(&first));
  Provider<Recorder> plain{[&](ProviderContainer&) { return std::make_unique<Recorder>(&log, "plain"); }};
  container.read(plain);
  EXPECT_TRUE(container.created(&plain));
}

}  // namespace
}  // namespace kalo::app
