/*
 * Checks a container that creates objects on first read, keeps them, and destroys them in an order
 * that respects what was built on what. Factories receive the container and read what they need
 * from it, and those reads are how it learns the dependencies. Invalidating an object therefore
 * takes down its dependants too, and a read that comes back to an unfinished object is reported as
 * a cycle. Most tests compare a log written by factories and destructors.
 */
#include "app/core/provider/provider_container.h"

#include <QObject>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalo::app {
namespace {

// Logs its own destruction through a borrowed pointer, so the log has to outlive the container
// that owns the object. The tests declare the log first for that reason.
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
    // Declaring providers and the container creates nothing. Reading the second runs its factory,
    // which reads the first before logging, hence "create first" comes ahead of "create second".
    ProviderContainer container;
    EXPECT_TRUE(log.empty());
    Recorder& a = container.read(second);
    EXPECT_EQ(&a, &container.read(second));
    EXPECT_EQ(log, (std::vector<std::string>{"create first", "create second"}));
    // Cleared so that the log after the closing brace holds only what the container's destruction
    // wrote.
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
  // The override is set before the first read, so the provider's own factory, which would start at
  // 0, does not run.
  container.override(counter, [](ProviderContainer&) {
    auto c = std::make_unique<Counter>();
    c->bump();
    return c;
  });
  QObject listener;
  std::vector<int> seen;
  // Listening creates the notifier and returns it. The bump inside the factory comes before the
  // listener is attached, so only the later change from 1 to 2 is heard.
  Counter& c = container.listen(counter, &listener, [&] { seen.push_back(container.read(counter).state()); });
  EXPECT_EQ(c.state(), 1);  // the override made it
  c.bump();
  EXPECT_EQ(seen, std::vector<int>{2});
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
  EXPECT_EQ(made, 2);
  // Overriding a family does not replace objects that already exist; key 2 has to be invalidated
  // before the new factory makes it, giving 2 * 10 = 20. The made counter is checked before this,
  // as the new factory does not count.
  container.override(sessions, [](ProviderContainer&, const qint64& id) { return std::make_unique<Session>(id * 10); });
  container.invalidate(sessions, qint64{2});
  EXPECT_EQ(container.read(sessions, qint64{2}).accountId, 20);  // made afresh, by the override
  EXPECT_EQ(&one, &container.read(sessions, qint64{1}));         // the other key untouched
}

// Upper is built on base, and apart on neither. Invalidating base destroys upper first, so that no
// object outlives what it was built on, and leaves apart in place although it was created last.
TEST(ProviderContainer, InvalidationDisposesTheObjectAndWhatWasBuiltOnItNewestFirst) {
  std::vector<std::string> log;
  Provider<Recorder> base{[&](ProviderContainer&) {
    log.push_back("create base");
    return std::make_unique<Recorder>(&log, "base");
  }};
  Provider<Recorder> upper{[&](ProviderContainer& c) {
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
  EXPECT_EQ(log, (std::vector<std::string>{"dispose upper", "dispose base"}));
  EXPECT_FALSE(container.created(&upper));
  EXPECT_TRUE(container.created(&apart));
  log.clear();
  // Reading the dependant is enough to rebuild the chain, since its factory reads base again.
  container.read(upper);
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
  int nextStart = 1;
  Provider<Level> level{[&](ProviderContainer&) { return std::make_unique<Level>(nextStart); }};
  ProviderContainer container;
  QObject listener;
  std::vector<std::pair<int, int>> heard;
  // This form of listening passes both states, and it is tied to the provider, not to one object,
  // so it carries over to the replacement made after an invalidation.
  container.listen(level, &listener, [&](const int& previous, const int& next) { heard.emplace_back(previous, next); });
  container.read(level).set(5);
  container.read(level).set(5);  // no change
  nextStart = 9;
  // The replacement starts at 9 while the old object ended at 5, so the listener hears the pair 5
  // and 9 as if it were an ordinary change.
  container.invalidate(level);  // a listener keeps it alive: made again at once
  EXPECT_TRUE(container.created(&level));
  container.read(level).set(3);
  EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{1, 5}, {5, 9}, {9, 3}}));
}

TEST(ProviderContainer, ACycleIsAClearErrorAndLeavesTheContainerUsable) {
  // The two factories refer to each other, so the first reaches the second through a pointer that
  // is filled in before anything is read.
  Provider<Recorder>* second = nullptr;
  std::vector<std::string> log;
  Provider<Recorder> first{[&](ProviderContainer& c) {
                             c.read(*second);
                             return std::make_unique<Recorder>(&log, "first");
                           },
                           "first"};
  Provider<Recorder> secondProvider{[&](ProviderContainer& c) {
                                      c.read(first);
                                      return std::make_unique<Recorder>(&log, "second");
                                    },
                                    "second"};
  second = &secondProvider;
  ProviderContainer container;
  try {
    container.read(first);
    FAIL() << "no cycle reported";
  } catch (const ProviderCycle& cycle) {
    // The message lists the names given to the providers in the order they were entered, ending
    // with the one met again.
    EXPECT_STREQ(cycle.what(), "provider cycle: first -> second -> first needs itself to be created");
  }
  // The exception leaves no half-made object behind, and an unrelated provider can still be
  // created afterwards.
  EXPECT_FALSE(container.created(&first));
  Provider<Recorder> plain{[&](ProviderContainer&) { return std::make_unique<Recorder>(&log, "plain"); }};
  container.read(plain);
  EXPECT_TRUE(container.created(&plain));
}

}  // namespace
}  // namespace kalo::app
