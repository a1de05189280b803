// The privacy choice over a preferences store of the test's own: what a
// start reads, and what an acceptance does at once and keeps.
#include "app/features/account/privacy_notice.h"

#include "app/core/storage/preferences.h"
#include "tests/app/support/log_capture.h"
#include "tests/app/support/waits.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using testing::LogCapture;
using testing::settle;

// Plays starts of the app by building one PrivacyNoticeSeen after another over the same temporary
// folder, so what one run stored is what the next one reads. The opener passed to the notifier is
// where failures come in: it may return no store, throw, or open a folder that has been blocked.
// Blocking moves the real folder aside with its contents, so each block needs its unblock before
// the store can be used again. Log captures are made just before the step they watch, as the
// counts are exact.
class PrivacyNoticeSeenTest : public ::testing::Test {
 protected:
  QString folder() const { return dir_.filePath(QStringLiteral("prefs")); }
  PrivacyNoticeSeen::OpenStore opener() const {
    // Takes the path by value, so the opener does not refer back to the fixture.
    return [folder = folder()] { return Preferences::open(folder); };
  }
  // A start of the app: a new notifier over the store, loaded.
  std::unique_ptr<PrivacyNoticeSeen> start(PrivacyNoticeSeen::OpenStore open) {
    auto seen = std::make_unique<PrivacyNoticeSeen>(std::move(open));
    EXPECT_TRUE(seen->loading()) << "nothing is known before the store has answered";
    // The load ends only once the event loop has run; before that the state is unknown, not false.
    settle();
    EXPECT_FALSE(seen->loading());
    return seen;
  }
  // A file where the store's folder is: the store can then be neither
  // opened nor written.
  void blockFolder() {
    ASSERT_TRUE(QDir().rename(folder(), folder() + ".away"));
    QFile blocker(folder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  void unblockFolder() {
    // The file has to go first, because a rename does not replace something that already has the
    // name.
    ASSERT_TRUE(QFile::remove(folder()));
    ASSERT_TRUE(QDir().rename(folder() + ".away", folder()));
  }

  QTemporaryDir dir_;
};

TEST_F(PrivacyNoticeSeenTest, AStartReadsTheStoredChoiceAndAnythingButTrueIsNotAccepted) {
  struct Case {
    const char* name;
    std::optional<Preferences::Value> stored;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"absent", std::nullopt, false},
           {"accepted", true, true},
           {"stored false", false, false},
           {"a text", "true", false},
           {"a number", 1, false},
       }) {
    {
      // This handle is dropped at the end of the block, before the start opens the store for
      // itself.
      std::shared_ptr<Preferences> store = Preferences::open(folder());
      ASSERT_TRUE(store);
      if (c.stored) {
        ASSERT_TRUE(store->set(kPrivacyNoticeKey, *c.stored));
      } else {
        // On the first round the key was never there, and removing it still has to succeed.
        ASSERT_TRUE(store->remove(kPrivacyNoticeKey));
      }
    }
    // The comparison is with a filled optional, so a state still unknown fails even where false is
    // expected. The number 1, for example, must give false and not pass as true.
    EXPECT_EQ(start(opener())->state(), std::optional<bool>(c.accepted)) << c.name;
  }
}

TEST_F(PrivacyNoticeSeenTest, AStoreThatFailsToReadCountsAsNotAccepted) {
  // True is stored first, so a result of false can only come from the failed read.
  ASSERT_TRUE(Preferences::open(folder())->set(kPrivacyNoticeKey, true));
  blockFolder();
  struct Case {
    const char* name;
    PrivacyNoticeSeen::OpenStore open;
  };
  for (const Case& c : std::vector<Case>{
           {"unreadable", opener()},
           {"none", [] { return std::shared_ptr<Preferences>(); }},
           {"throws", []() -> std::shared_ptr<Preferences> { throw PreferencesError("the disk is gone"); }},
           {"no opener", {}},
       }) {
    // A new capture for each case, made before the start, so the one expected line belongs to this
    // case.
    LogCapture log;
    EXPECT_EQ(start(c.open)->state(), std::optional<bool>(false)) << c.name;
    EXPECT_EQ(log.count("The privacy choice could not be read"), 1) << c.name;
  }
  unblockFolder();
}

TEST_F(PrivacyNoticeSeenTest, AnAcceptanceIsTrueAtOnceAndThenStored) {
  std::vector<std::optional<bool>> stateAtOpen;
  PrivacyNoticeSeen* seen = nullptr;
  std::unique_ptr<PrivacyNoticeSeen> first = start([&, open = opener()] {
    // Called twice: during the first load the pointer is still null and an empty entry is added,
    // then accept() opens the store again and the entry shows the state at that moment.
    stateAtOpen.push_back(seen != nullptr ? seen->state() : std::nullopt);
    return open();
  });
  seen = first.get();
  ASSERT_EQ(seen->state(), std::optional<bool>(false));
  int changes = 0;
  QObject::connect(seen, &Notifier::changed, [&] { ++changes; });

  // QCoro tasks start running when called, so the checks below need no settle().
  QCoro::Task<> accepting = seen->accept();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(seen->state(), std::optional<bool>(true));
  ASSERT_EQ(stateAtOpen.size(), 2u);
  EXPECT_EQ(stateAtOpen[1], std::optional<bool>(true)) << "accepted before the store was reached";
  EXPECT_EQ(Preferences::open(folder())->get(kPrivacyNoticeKey), Preferences::Value(true));
  first.reset();

  EXPECT_EQ(start(opener())->state(), std::optional<bool>(true)) << "the next start";
}

TEST_F(PrivacyNoticeSeenTest, AnAcceptanceTheStoreRefusesLastsForThisRunOnly) {
  struct Case {
    const char* name;
    bool throws;  // else the store refuses the write
  };
  ASSERT_TRUE(Preferences::open(folder())->set("another_v1", 1));  // the folder exists
  for (const Case& c : {Case{"write refused", false}, Case{"store throws", true}}) {
    // Turned on only after the start, so the load succeeds and the acceptance alone meets the
    // failure.
    bool failing = false;
    std::unique_ptr<PrivacyNoticeSeen> seen = start([&, open = opener()]() -> std::shared_ptr<Preferences> {
      if (failing && c.throws) throw PreferencesError("the disk is gone");
      return open();
    });
    ASSERT_EQ(seen->state(), std::optional<bool>(false)) << c.name;
    failing = true;
    // The open store stays open, its file no longer writable.
    std::shared_ptr<Preferences> held = Preferences::open(folder());
    // Only the refused write needs the blocked folder; in the other case the opener itself throws.
    if (!c.throws) blockFolder();

    LogCapture log;
    QCoro::Task<> accepting = seen->accept();
    EXPECT_EQ(seen->state(), std::optional<bool>(true)) << c.name << ": the app goes on";
    EXPECT_EQ(log.count("The acceptance of the privacy notice lasts for this run only"), 1) << c.name;

    // The notifier and the held store are released before the real folder comes back.
    seen.reset();
    held.reset();
    if (!c.throws) unblockFolder();
    // This start reads a working store, so false shows that the acceptance never reached it.
    EXPECT_EQ(start(opener())->state(), std::optional<bool>(false)) << c.name << ": the notice shows again";
  }
}

}  // namespace
}  // namespace kalo::app
