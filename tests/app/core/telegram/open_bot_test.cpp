// Opening links outside the app through the process's launcher, and the
// bot: its link with and without a start code, and the snack bar when it
// cannot be opened while its caller is still shown.
#include "app/core/telegram/open_bot.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/snack_host.h"
#include "app/core/telegram/telegram_links.h"
#include "common/service_hosts.h"
#include "tests/app/support/fake_launcher.h"
#include "tests/app/support/task_outcome.h"

#include <QSignalSpy>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

using testing::FakeLauncher;
using testing::runToEnd;
using Answer = FakeLauncher::Answer;

// The fake takes the launcher's place for as long as it lives, and runToEnd drives the task until
// it yields a value or an error. A refusal and a launcher's exception look alike to the caller:
// both are false.
TEST(OpenLinkOutside, AnswersWhatTheLauncherReportsAndTurnsItsExceptionsIntoFalse) {
  struct Case {
    Answer answer;
    bool opened;
  };
  for (const Case& c : {Case{Answer::opened, true}, Case{Answer::refused, false}, Case{Answer::throws, false}}) {
    FakeLauncher launcher(c.answer);
    const QUrl link(QStringLiteral("https://example.invalid/a?b=c"));
    const auto outcome = runToEnd(openLinkOutside(link));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(*outcome.value, c.opened);
    // The launcher gets the link once and unchanged, query included, whatever it answers.
    EXPECT_EQ(launcher.links, std::vector<QUrl>{link});
  }
}

// The counterpart of the case that throws: a std::logic_error is not turned into false, so a
// programming mistake stays visible.
TEST(OpenLinkOutside, AFaultOfTheProgramPassesThrough) {
  FakeLauncher launcher(Answer::faults);
  const auto outcome = runToEnd(openLinkOutside(QUrl(QStringLiteral("https://example.invalid/"))));
  EXPECT_TRUE(testing::thrownAs<std::logic_error>(outcome));
}

TEST(OpenLinkOutside, TheLauncherBeforeComesBack) {
  FakeLauncher outer(Answer::opened);
  {
    FakeLauncher inner(Answer::refused);
    EXPECT_FALSE(*runToEnd(openLinkOutside(QUrl(QStringLiteral("https://example.invalid/")))).value);
  }
  EXPECT_TRUE(*runToEnd(openLinkOutside(QUrl(QStringLiteral("https://example.invalid/")))).value);
  // One link, not two: the call made while the inner launcher lived went to that one alone.
  EXPECT_EQ(outer.links.size(), 1u);
}

TEST(KaloBot, TheLinkIsThisPlatformsWithTheStartCodeAloneWhenGiven) {
  const QUrl plain = kaloBotLink();
  EXPECT_EQ(plain, QUrl(TelegramLinks::of(TargetPlatform::linux)->bot));
  EXPECT_EQ(plain.query(), "start=ref_00000005");

  const QUrl tariffs = kaloBotLink(QStringLiteral("app_tariffs"));
  // The given code takes the place of the default one instead of being added as a second start
  // parameter.
  EXPECT_EQ(tariffs.query(), "start=app_tariffs");
  EXPECT_EQ(tariffs.adjusted(QUrl::RemoveQuery), plain.adjusted(QUrl::RemoveQuery));

  // Unescaped, & would begin a second parameter, # would end the query and %41 would be read as A.
  // One single item that decodes to the same text shows that each was escaped.
  const QString odd = QStringLiteral("a b&c=d+é#?/%41");
  const QUrlQuery query(kaloBotLink(odd));
  ASSERT_EQ(query.queryItems().size(), 1);
  EXPECT_EQ(query.queryItemValue("start", QUrl::FullyDecoded), odd);

  EXPECT_TRUE(kaloBotHandle().startsWith(u'@'));
  // Names under .invalid never resolve, so the built-in default leads to no real bot.
  EXPECT_TRUE(std::string_view(hosts::defaults::kBotLink).find(".invalid/") != std::string_view::npos);
}

// The language and the snack host belong to the process, so the language is put back after each
// test. The spy is new for each test, as the fixture is built anew, and counts from zero.
class OpenKaloBot : public ::testing::Test {
 protected:
  void TearDown() override { setCurrentLang(AppLang::ru); }
  QSignalSpy snacks_{&SnackHost::instance(), &SnackHost::shown};
};

TEST_F(OpenKaloBot, OpensTheLinkAndSaysNothingWhenItOpens) {
  FakeLauncher launcher(Answer::opened);
  const auto outcome = runToEnd(openKaloBot([] { return true; }, QStringLiteral("app_tariffs")));
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(launcher.links, std::vector<QUrl>{kaloBotLink(QStringLiteral("app_tariffs"))});
  EXPECT_EQ(snacks_.count(), 0);
}

TEST_F(OpenKaloBot, AFailureIsTheSnackInTheCurrentLanguageAndNeverAnError) {
  struct Case {
    Answer answer;
    AppLang lang;
    const char* text;
  };
  for (const Case& c : {Case{Answer::refused, AppLang::en, "Couldn't open Telegram. Please try again."},
                        Case{Answer::refused, AppLang::ru, "Не удалось открыть Telegram. Попробуйте ещё раз."},
                        Case{Answer::refused, AppLang::zh, "无法打开 Telegram，请重试。"},
                        Case{Answer::throws, AppLang::en, "Couldn't open Telegram. Please try again."},
                        Case{Answer::faults, AppLang::en, "Couldn't open Telegram. Please try again."}}) {
    setCurrentLang(c.lang);
    FakeLauncher launcher(c.answer);
    // All cases run in one test and share the spy, so the snacks of the case before are dropped.
    snacks_.clear();
    const auto outcome = runToEnd(openKaloBot([] { return true; }));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(launcher.links, std::vector<QUrl>{kaloBotLink()});
    ASSERT_EQ(snacks_.count(), 1);
    EXPECT_EQ(snacks_.at(0).at(0).toString(), QString::fromUtf8(c.text));
  }
}

TEST_F(OpenKaloBot, ACallerGoneByTheAnswerHearsNothing) {
  for (const bool stays : {true, false}) {
    FakeLauncher launcher(Answer::refused);
    // Closed, the gate keeps the launcher's answer back, which leaves time to change whether the
    // caller is shown while the link is already on its way.
    launcher.hold.close();
    bool shown = true;
    snacks_.clear();
    // The task starts at once and runs up to the waiting launcher. The function reads `shown` by
    // reference, so it sees the value of the moment it is asked.
    QCoro::Task<> opening = openKaloBot([&shown] { return shown; });
    ASSERT_EQ(launcher.links.size(), 1u) << "the launcher has the link and holds its answer";
    shown = stays;
    launcher.hold.open();
    const auto outcome = runToEnd(std::move(opening));
    EXPECT_FALSE(outcome.error);
    // The launcher answered in both rounds, so the silence in the second comes from the caller
    // being gone, not from a missing refusal.
    EXPECT_EQ(launcher.answered, 1);
    EXPECT_EQ(snacks_.count(), stays ? 1 : 0) << (stays ? "still shown" : "gone");
  }
}

}  // namespace
}  // namespace kalo::app
