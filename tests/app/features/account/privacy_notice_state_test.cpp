// The privacy choice over the app's own preferences store.
#include "app/features/account/privacy_notice_state.h"

#include "app/core/app_info.h"
#include "app/core/storage/preferences.h"
#include "tests/app/support/log_capture.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(PrivacyNoticeState, AnAcceptanceTheStoreRefusesIsAcceptedForTheRunAndLogged) {
  std::shared_ptr<Preferences> store = Preferences::openDefault();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set(kPrivacyNoticeKey, false));  // the folder exists
  // A file where the data folder was: no write can succeed.
  const QString folder = AppInfo::dataFolder();
  const QString moved = folder + ".away";
  ASSERT_TRUE(QDir().rename(folder, moved));
  QFile blocker(folder);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  testing::LogCapture log;
  PrivacyNoticeState state;
  state.accept();
  EXPECT_EQ(state.state(), (PrivacyChoice{false, true}));
  EXPECT_EQ(log.count("The acceptance of the privacy notice was not stored"), 1);

  ASSERT_TRUE(QFile::remove(folder));
  ASSERT_TRUE(QDir().rename(moved, folder));
  // Stored once the store takes it.
  state.accept();
  EXPECT_EQ(store->get(kPrivacyNoticeKey), Preferences::Value(true));
  EXPECT_EQ(log.count("The acceptance of the privacy notice was not stored"), 1);
  ASSERT_TRUE(store->remove(kPrivacyNoticeKey));
}

}  // namespace
}  // namespace kalo::app
