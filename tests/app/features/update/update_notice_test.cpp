// The update notice's state: what it shows for the check's answer and the
// download's state, its two presses with their snack bars, the install
// after a permission, and the re-check on a return to the front.
#include "app/features/update/update_notice.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/snack_host.h"
#include "app/core/time/app_clock.h"
#include "app/features/update/app_update.h"
#include "tests/app/features/update/notice_fakes.h"
#include "tests/app/support/task_outcome.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::fileUpdate;
using testing::kBase;
using testing::RecordingInstaller;
using testing::runToEnd;
using testing::ScriptedDownload;

// Runs the real notice state against a fake check, download and installer. The clock, the language
// and the link launcher belong to the whole process, so the fixture replaces them at the start and
// puts them back at the end.
class UpdateNoticeTest : public ::testing::Test {
 protected:
  UpdateNoticeTest() {
    AppClock::install(&clock_);
    setCurrentLang(AppLang::en);
    // The link is recorded before the answer, so a test sees what was opened even when the
    // launcher refuses or throws. The lambda holds this fixture, so it must not stay installed
    // after the fixture is gone.
    previousLauncher_ = setLinkLauncher([this](QUrl link) -> QCoro::Task<bool> {
      opened_.push_back(link);
      if (!launcherFailure_.empty()) throw std::runtime_error(launcherFailure_);
      co_return launcherAnswer_;
    });
    fakes_.put(providers_);
  }
  // The notice goes first, while the launcher and clock it may use are still in place. The
  // language returns to a fixed Russian, not to a saved value.
  ~UpdateNoticeTest() override {
    notice_.reset();
    setLinkLauncher(previousLauncher_);
    setCurrentLang(AppLang::ru);
    AppClock::install(nullptr);
  }

  // May be called again within a test: each call replaces the notice with a new one that has no
  // pending install. It returns once the check has an answer, so a test can read the state
  // straight away.
  UpdateNoticeState& make() {
    notice_ = std::make_unique<UpdateNoticeState>(providers_, UpdateNoticeState::Deps{&lifecycle_, nullptr, &clock_});
    // The check answers on the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return providers_.read(appUpdateProvider).settled(); }));
    providers_.read(updateInstallerProvider);
    return *notice_;
  }
  // The install of a ready file, to its end.
  void pressInstall() {
    // The version must be the update's own, or ready() stays false. The install is called directly
    // instead of through press(), because its task can be run to the end and the result checked
    // without waiting.
    fakes_.download->set({FetchPhase::ready, QStringLiteral("0.5.0"), QStringLiteral("/u/aaaa-Kalo-Brio_amd64.deb")});
    ASSERT_TRUE(notice_->ready());
    runToEnd(notice_->install(*notice_->update(), QStringLiteral("/u/aaaa-Kalo-Brio_amd64.deb")));
  }
  QStringList snacks() const {
    QStringList texts;
    for (const QList<QVariant>& shown : snacks_) texts << shown.at(0).toString();
    return texts;
  }

  // The clock, the lifecycle and the container are declared before the notice that is built on
  // them, so they outlive it.
  VirtualClock clock_;
  WindowLifecycle lifecycle_{nullptr};
  ProviderContainer providers_;
  testing::NoticeFakes fakes_;
  std::unique_ptr<UpdateNoticeState> notice_;
  LinkOpener previousLauncher_;
  std::vector<QUrl> opened_;
  bool launcherAnswer_ = true;
  std::string launcherFailure_;
  // The snack host is one object for the process, but the spy is new for each test and holds only
  // what was shown since. Tests that loop over cases clear it themselves.
  QSignalSpy snacks_{&SnackHost::instance(), &SnackHost::shown};
};

TEST_F(UpdateNoticeTest, ShowsTheBrowserOrTheInstallByTheDownloadOfTheSameVersion) {
  const QString path = QStringLiteral("/u/aaaa-Kalo-Brio_amd64.deb");
  struct Case {
    const char* name;
    bool update;
    UpdateFetch fetch;
    bool shown;
    bool ready;
  };
  for (const Case& c : {
           // A download matters only if its version is the update's. While 0.5.0 downloads the
           // notice hides, but a download of 0.4.9 leaves the browser button up. The install
           // button needs three things together: the ready phase, the same version and a path.
           // Without one of them the notice falls back to the browser, as it does after a failed
           // download.
           Case{"no update", false, {}, false, false},
           Case{"idle", true, {}, true, false},
           Case{"downloading it", true, {FetchPhase::downloading, "0.5.0", std::nullopt}, false, false},
           Case{"downloading another", true, {FetchPhase::downloading, "0.4.9", std::nullopt}, true, false},
           Case{"its file ready", true, {FetchPhase::ready, "0.5.0", path}, true, true},
           Case{"another's file ready", true, {FetchPhase::ready, "0.4.9", path}, true, false},
           Case{"ready without a path", true, {FetchPhase::ready, "0.5.0", std::nullopt}, true, false},
           Case{"its download failed", true, {FetchPhase::failed, "0.5.0", std::nullopt}, true, false},
       }) {
    SCOPED_TRACE(c.name);
    fakes_.update = c.update ? std::optional(fileUpdate()) : std::nullopt;
    // Drops the answer of the row before, so that the check runs again and finds this row's
    // update.
    providers_.invalidate(appUpdateProvider);
    UpdateNoticeState& notice = make();
    fakes_.download->set(c.fetch);
    EXPECT_EQ(notice.shown(), c.shown);
    EXPECT_EQ(notice.ready(), c.ready);
    if (!c.shown) continue;
    EXPECT_EQ(notice.label(), c.ready ? "Install update" : "Please update the app");
    EXPECT_EQ(notice.accessibleName(),
              c.ready ? "Install the update to version 0.5.0" : "Please update the app to version 0.5.0");
  }
}

TEST_F(UpdateNoticeTest, TheEntranceKeyFollowsTheVersionAndTheReadiness) {
  UpdateNoticeState& notice = make();
  // Keys are compared with each other and not with a fixed text, so their form is free to change.
  const QString browser = notice.entranceKey();
  fakes_.download->set({FetchPhase::ready, QStringLiteral("0.5.0"), QStringLiteral("/u/f")});
  const QString ready = notice.entranceKey();
  EXPECT_NE(ready, browser);
  fakes_.download->set({FetchPhase::ready, QStringLiteral("0.5.0"), QStringLiteral("/u/g")});
  EXPECT_EQ(notice.entranceKey(), ready);  // another path is no new entrance
}

TEST_F(UpdateNoticeTest, ThePressWithoutAFileOpensTheUpdatesAddress) {
  struct Case {
    const char* name;
    bool answer;
    std::string failure;
    QString snack;
  };
  const QString couldNot = "Couldn't open the link. Download the new version at " + kBase;
  // A launcher that answers false and one that throws end in the same snack bar, which gives the
  // user an address to go to by hand. A failure text makes the launcher throw whatever its answer
  // is.
  for (const Case& c : {
           Case{"opened", true, "", "Downloading version 0.5.0. Run the file — it updates the app."},
           Case{"refused", false, "", couldNot},
           Case{"failed", true, "no browser", couldNot},
       }) {
    SCOPED_TRACE(c.name);
    UpdateNoticeState& notice = make();
    opened_.clear();
    snacks_.clear();
    launcherAnswer_ = c.answer;
    launcherFailure_ = c.failure;
    notice.press();
    // The press itself isn't awaited; its end shows by its snack bar.
    ASSERT_TRUE(QTest::qWaitFor([&] { return snacks_.size() == 1; }));
    EXPECT_EQ(snacks(), QStringList{c.snack});
    EXPECT_EQ(opened_, std::vector<QUrl>{fileUpdate().url});
  }
}

TEST_F(UpdateNoticeTest, EachInstallResultHasItsSnackAndAPermissionIsRemembered) {
  struct Case {
    InstallResult result;
    QString snack;
    bool pending;
  };
  // Only needsPermission leaves an install pending, as the user is expected back from the system's
  // settings. The other three results end it.
  for (const Case& c : {
           Case{InstallResult::started, "Installing version 0.5.0. The app restarts by itself.", false},
           Case{InstallResult::needsPermission,
                "Allow Kalo Brio to install apps and come back — the installation continues.", true},
           Case{InstallResult::cancelled, "Installation cancelled. Tap “Install update” when it suits you.", false},
           Case{InstallResult::failed, "Couldn't install the update. Download the new version at " + kBase, false},
       }) {
    SCOPED_TRACE(c.snack.toStdString());
    // A new notice for each row, or the pending install of the permission row would still be there
    // for the cancelled one.
    make();
    snacks_.clear();
    fakes_.installer->results = {c.result};
    pressInstall();
    EXPECT_EQ(snacks(), QStringList{c.snack});
    EXPECT_EQ(notice_->hasPendingInstall(), c.pending);
    EXPECT_FALSE(notice_->installing());
    ASSERT_EQ(fakes_.installer->calls.size(), 1u);
    EXPECT_EQ(fakes_.installer->calls[0].path, "/u/aaaa-Kalo-Brio_amd64.deb");
    // The installer gets the file's record beside its path, so it has the digest and size that
    // belong to the file.
    EXPECT_EQ(fakes_.installer->calls[0].file, *fileUpdate().file);
    EXPECT_TRUE(notice_->ready());  // the button stays as it was
    fakes_.installer->calls.clear();
  }
}

TEST_F(UpdateNoticeTest, ASecondPressWhileTheInstallRunsIsIgnoredAndAFailureIsOnlyLogged) {
  make();
  // Keeps the fake install from ending, so that the second press falls while the first still runs.
  fakes_.installer->hold = std::make_shared<Completion>();
  fakes_.download->set({FetchPhase::ready, QStringLiteral("0.5.0"), QStringLiteral("/u/f")});
  notice_->press();
  EXPECT_TRUE(notice_->installing());
  notice_->press();
  // Set before the hold is released, so the install ends by throwing. That differs from the result
  // InstallResult::failed, which has a snack bar: here none appears, but installing() must still
  // turn false, or later presses would be ignored for good.
  fakes_.installer->failure = "no pkexec";
  fakes_.installer->hold->finish();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !notice_->installing(); }));
  EXPECT_EQ(fakes_.installer->calls.size(), 1u);
  EXPECT_TRUE(snacks_.isEmpty());
  EXPECT_TRUE(notice_->ready());
}

TEST_F(UpdateNoticeTest, AReturnToTheFrontContinuesAnInstallThatAskedForPermission) {
  for (const bool may : {true, false}) {
    SCOPED_TRACE(may);
    make();
    fakes_.installer->calls.clear();
    // The second answer is for the continued install. Where the permission was not given it stays
    // unused.
    fakes_.installer->results = {InstallResult::needsPermission, InstallResult::started};
    pressInstall();
    ASSERT_TRUE(notice_->hasPendingInstall());
    fakes_.installer->may = may;
    // Leaving the front must keep the pending install. The return uses it up whether or not the
    // permission was given, so a refusal isn't tried again on each later return.
    runToEnd(notice_->lifecycleChanged(LifecycleState::inactive));
    EXPECT_TRUE(notice_->hasPendingInstall());
    runToEnd(notice_->lifecycleChanged(LifecycleState::resumed));
    EXPECT_FALSE(notice_->hasPendingInstall());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fakes_.installer->calls.size() == (may ? 2u : 1u); }));
    // Without the permission the wait above is over at once, since one call is already there. This
    // pause gives a wrong second call time to appear.
    QTest::qWait(20);
    EXPECT_EQ(fakes_.installer->calls.size(), may ? 2u : 1u);
  }
}

TEST_F(UpdateNoticeTest, OnlyAReturnSixHoursAfterTheLastCheckChecksAgain) {
  make();
  ASSERT_EQ(fakes_.checks, 1);
  // One minute short of six hours after the check that make() waited for.
  clock_.advance(5h + 59min);
  lifecycle_.setState(LifecycleState::hidden);
  lifecycle_.setState(LifecycleState::resumed);
  // Lets a check started by mistake run before the count is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(fakes_.checks, 1);

  // Now exactly six hours, which is already enough.
  clock_.advance(1min);
  lifecycle_.setState(LifecycleState::inactive);  // not the front: nothing yet
  QCoreApplication::processEvents();
  EXPECT_EQ(fakes_.checks, 1);
  // Changed before the return, so version 0.6.0 on the notice proves that the new check's answer
  // reached it.
  fakes_.update = fileUpdate(QStringLiteral("0.6.0"));
  lifecycle_.setState(LifecycleState::resumed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return notice_->version() == QStringLiteral("0.6.0"); }));
  EXPECT_EQ(fakes_.checks, 2);

  // The next six hours count from that check.
  clock_.advance(5h);
  // Five hours after the second check but eleven after the first: counted from the first, this
  // return would check again.
  lifecycle_.setState(LifecycleState::hidden);
  lifecycle_.setState(LifecycleState::resumed);
  QCoreApplication::processEvents();
  EXPECT_EQ(fakes_.checks, 2);
}

}  // namespace
}  // namespace kalo::app
