/*
 * Drives the settings model through opening, flipping, allowing and closing, against a scripted
 * centre that records what it is asked. The tests set answers, failures and holds on centre_, and
 * the model reaches it through providers_. Results arrive asynchronously, so settle() runs before
 * an outcome is read. A closed hold keeps a call pending so that the state in between can be
 * checked; opening it lets the call end. A hold has to be closed before the model call it should
 * catch.
 */
#include "app/features/notifications/notification_settings_model.h"

#include "tests/app/features/notifications/settings_fixture.h"
#include "tests/app/support/waits.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::allSwitches;
using testing::kSettingsAccount;
using testing::settle;

// These are compared word for word with model_.error(), so a change of wording in the model has to
// be made here too.
constexpr char kLoadFailed[] = "Couldn't load the settings. Check your internet.";
constexpr char kSaveFailed[] = "Couldn't save. Please try again.";
constexpr char kAllowInSettings[] = "Allow notifications for Kalo Brio in the system settings.";

std::vector<QString> keysOf(const std::vector<NoticeSwitchLabel>& labels) {
  std::vector<QString> out;
  for (const NoticeSwitchLabel& label : labels) out.push_back(label.key);
  return out;
}

// Works on its own copy and keeps the order of the entries, so the result can be compared directly
// with what was sent. A key that isn't in the map is not added.
NoticeSwitches with(NoticeSwitches switches, const QString& key, bool value) {
  for (auto& [name, on] : switches) {
    if (name == key) on = value;
  }
  return switches;
}

class NotificationSettings : public testing::NotificationSettingsFixture {
 protected:
  // GoogleTest builds a new fixture for each test, so no switches, error or busy state carry over
  // from one test to the next.
  NotificationSettingsModel model_{providers_};
};

TEST_F(NotificationSettings, WithoutASessionItKeepsItsLoadingLookAndAsksNothing) {
  signOut();
  model_.open();
  settle();
  EXPECT_TRUE(model_.loading());
  EXPECT_TRUE(model_.showsHint()) << "the permission is still unknown";
  EXPECT_EQ(model_.permission(), "unknown");
  EXPECT_FALSE(model_.switches());
  EXPECT_FALSE(model_.error());
  EXPECT_EQ(centre_->loads, 0);

  // With no switches loaded there is no map to send, so the flip must end without a save.
  model_.toggle(QStringLiteral("expiry"), false);
  settle();
  EXPECT_TRUE(centre_->saved.empty());
}

// The service's map in any order: the sheet lists what it holds of the
// five switches it knows, in its own order, and nothing else.
TEST_F(NotificationSettings, ListsTheSwitchesTheAnswerHoldsInTheSheetsOrder) {
  struct Case {
    const char* name;
    NoticeSwitches answer;
    std::vector<QString> listed;
  };
  // The argument of allSwitches says whether support is included, not whether the switches are on.
  // In the second case support comes first in the answer but is listed last; in the third, promo
  // is dropped and the missing switches are not filled in.
  const Case cases[] = {
      {"the four", allSwitches(false), {"expiry", "broadcast", "update", "assistant"}},
      {"with support",
       {{"support", false}, {"assistant", true}, {"update", true}, {"broadcast", true}, {"expiry", true}},
       {"expiry", "broadcast", "update", "assistant", "support"}},
      {"an unknown key", {{"expiry", true}, {"promo", true}, {"assistant", false}}, {"expiry", "assistant"}},
  };
  for (const Case& c : cases) {
    centre_->loadAnswer = c.answer;
    model_.open();
    settle();
    EXPECT_EQ(keysOf(model_.labels()), c.listed) << c.name;
    EXPECT_EQ(model_.keys(), QStringList(c.listed.begin(), c.listed.end())) << c.name;
    EXPECT_FALSE(model_.loading()) << c.name;
    EXPECT_FALSE(model_.showsHint()) << c.name << ": the desktop's permission reads granted";
  }
  EXPECT_EQ(centre_->loads, 3) << "every opening loads afresh";
  // The model still holds the last case's answer here, where assistant is off and expiry is on.
  EXPECT_FALSE(model_.values().value("assistant").toBool());
  EXPECT_TRUE(model_.values().value("expiry").toBool());

  const std::optional<NoticeSwitchLabel> support = NotificationSettingsModel::labelOf("support");
  ASSERT_TRUE(support);
  EXPECT_EQ(support->title, "Support replies");
  EXPECT_EQ(support->subtitle, "When a support agent messages you");
  EXPECT_FALSE(NotificationSettingsModel::labelOf("promo"));
}

// The flip shows at once, the service gets every switch, and what it
// answers is what the sheet shows then, down to the set of switches.
TEST_F(NotificationSettings, AFlipSendsTheWholeMapAndTheAnswerWins) {
  centre_->loadAnswer = allSwitches(true);
  model_.open();
  settle();
  // Created after the load has settled, so it counts only key changes that come from the flip.
  QSignalSpy keys(&model_, &NotificationSettingsModel::keysChanged);
  // Differs from what the flip sends: broadcast is off and support is missing. The final
  // comparison can therefore pass only if the model takes over the answer instead of keeping its
  // own map.
  const NoticeSwitches answer{{"expiry", false}, {"broadcast", false}, {"update", true}, {"assistant", true}};
  centre_->saveAnswer = answer;
  centre_->saveHold.close();

  model_.toggle(QStringLiteral("expiry"), false);
  settle();
  ASSERT_EQ(centre_->saved.size(), 1u);
  EXPECT_EQ(centre_->saved[0], with(allSwitches(true), "expiry", false));
  EXPECT_EQ(model_.switches(), with(allSwitches(true), "expiry", false)) << "the switch flips at once";
  EXPECT_TRUE(model_.busy());
  // The flip changes a value but not the set of keys, so the list of rows is not announced as
  // changed.
  EXPECT_EQ(keys.count(), 0);

  centre_->saveHold.open();
  settle();
  EXPECT_EQ(model_.switches(), answer);
  EXPECT_FALSE(model_.busy());
  EXPECT_EQ(keys.count(), 1) << "support went";
  EXPECT_EQ(model_.keys(), QStringList({"expiry", "broadcast", "update", "assistant"}));
}

TEST_F(NotificationSettings, WhileASaveRunsFurtherFlipsAreIgnored) {
  model_.open();
  settle();
  centre_->saveHold.close();
  model_.toggle(QStringLiteral("expiry"), false);
  // No settle() separates the two flips, so the first must block the second even before its save
  // has had time to run.
  model_.toggle(QStringLiteral("broadcast"), false);
  settle();
  EXPECT_EQ(centre_->saved.size(), 1u);
  EXPECT_TRUE(model_.values().value("broadcast").toBool());
  centre_->saveHold.open();
  settle();
  model_.toggle(QStringLiteral("broadcast"), false);
  settle();
  EXPECT_EQ(centre_->saved.size(), 2u) << "once the save ended";
}

TEST_F(NotificationSettings, AFailedSavePutsTheSwitchesBackUntilTheNextFlip) {
  // Update starts off so that the rollback can be told from a reset to all on: after the failure
  // assistant is on again and update is still off.
  centre_->loadAnswer = with(allSwitches(true), "update", false);
  model_.open();
  settle();
  centre_->saveFails = true;
  model_.toggle(QStringLiteral("assistant"), false);
  settle();
  EXPECT_EQ(model_.switches(), with(allSwitches(true), "update", false));
  EXPECT_EQ(model_.error(), kSaveFailed);
  EXPECT_FALSE(model_.busy());

  centre_->saveFails = false;
  // Holding the second save shows that the flip itself clears the error, before any answer has
  // come.
  centre_->saveHold.close();
  model_.toggle(QStringLiteral("update"), true);
  settle();
  EXPECT_FALSE(model_.error()) << "the next flip clears it";
  centre_->saveHold.open();
  settle();
  EXPECT_EQ(model_.switches(), allSwitches(true));
  EXPECT_FALSE(model_.error());
}

TEST_F(NotificationSettings, AFailedLoadShowsItsMessageWithoutSwitchesOrHint) {
  centre_->loadFails = true;
  model_.open();
  settle();
  EXPECT_EQ(model_.error(), kLoadFailed);
  EXPECT_FALSE(model_.switches());
  EXPECT_FALSE(model_.loading()) << "no progress indicator beside the error";
  EXPECT_FALSE(model_.showsHint()) << "the permission was read all the same";
  model_.toggle(QStringLiteral("expiry"), false);
  settle();
  EXPECT_TRUE(centre_->saved.empty());
}

// "Allow notifications" while the switches still load and the hint shows.
TEST_F(NotificationSettings, AllowStartsTheNotificationsAndKeepsThePermissionOnTheService) {
  struct Case {
    const char* name;
    bool signedIn;
    bool startFails;
    std::optional<QString> error;
    std::vector<std::int64_t> synced;
  };
  // A failed start still syncs the permission when an account is signed in; without one there is
  // nothing to sync, but the message shows all the same. The signed-out case has to stay last,
  // because the loop never signs in again.
  const Case cases[] = {
      {"started", true, false, std::nullopt, {kSettingsAccount}},
      {"no start", true, true, kAllowInSettings, {kSettingsAccount}},
      {"no start, signed out", false, true, kAllowInSettings, {}},
  };
  for (const Case& c : cases) {
    if (!c.signedIn) signOut();
    centre_->startFails = c.startFails;
    centre_->synced.clear();
    // The pending load keeps the hint on screen. It also shows that opening forgets the permission
    // read as granted in the round before.
    centre_->loadHold.close();
    model_.open();
    settle();
    ASSERT_TRUE(model_.showsHint()) << c.name;
    centre_->requestHold.close();
    model_.allow();
    settle();
    EXPECT_TRUE(centre_->synced.empty()) << c.name << ": the start comes first";
    centre_->requestHold.open();
    settle();
    EXPECT_EQ(model_.error(), c.error) << c.name;
    EXPECT_EQ(centre_->synced, c.synced) << c.name;
    EXPECT_FALSE(model_.showsHint()) << c.name << ": the permission reads granted afterwards";
    centre_->loadHold.open();
    settle();
  }
  // Unlike synced, this count is not cleared between rounds, so it covers one request per case.
  EXPECT_EQ(centre_->requests, 3);
}

// Whatever ends after the sheet closed changes nothing of what it showed;
// the next opening starts afresh.
TEST_F(NotificationSettings, NothingThatEndsAfterTheSheetClosedChangesIt) {
  centre_->loadHold.close();
  model_.open();
  settle();
  // Created before close(), so closing must not signal a change either.
  QSignalSpy changes(&model_, &NotificationSettingsModel::changed);
  model_.close();
  centre_->loadHold.open();
  settle();
  EXPECT_FALSE(model_.switches());
  EXPECT_EQ(model_.permission(), "unknown");
  EXPECT_EQ(changes.count(), 0);

  model_.open();
  settle();
  ASSERT_EQ(model_.switches(), allSwitches(false));
  centre_->saveHold.close();
  model_.toggle(QStringLiteral("expiry"), false);
  // Both the save and the start are set to fail while still pending, so either one would leave an
  // error if its late end reached the closed sheet.
  centre_->saveFails = true;
  centre_->requestHold.close();
  centre_->startFails = true;
  model_.allow();
  settle();
  model_.close();
  // Drops the signals from the flip and from allow(), which came while the sheet was open, so that
  // only late ones are counted.
  changes.clear();
  centre_->saveHold.open();
  centre_->requestHold.open();
  settle();
  EXPECT_EQ(changes.count(), 0);
  EXPECT_FALSE(model_.error());
  EXPECT_EQ(centre_->synced, std::vector<std::int64_t>{kSettingsAccount}) << "the permission is still kept";

  model_.open();
  // Read before settle(), so open() itself must leave the model free for flips, without waiting
  // for the new load.
  EXPECT_FALSE(model_.busy());
  settle();
  // The failed flip of expiry leaves no trace: the sheet shows the freshly loaded switches.
  EXPECT_EQ(model_.switches(), allSwitches(false));
}

}  // namespace
}  // namespace kalo::app
