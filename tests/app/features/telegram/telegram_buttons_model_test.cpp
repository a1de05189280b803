// The Telegram row's model: its texts in each language, the links of the
// platform's set, and the snack bar when a link cannot be opened while the
// row is still there.
#include "app/features/telegram/telegram_buttons_model.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/snack_host.h"
#include "app/core/storage/preferences.h"
#include "common/service_hosts.h"
#include "tests/app/support/fake_launcher.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

namespace kalo::app {
namespace {

using testing::FakeLauncher;
using Answer = FakeLauncher::Answer;
using Install = FakeLauncher::Install;

// The English text, which matches because the fixture sets English before each test.
const QString kFailed = QStringLiteral("Couldn't open Telegram. Please try again.");

// Builds the model over a scripted launcher and counts the snack bars shown. Models are local to
// the tests, so they go before the launcher and providers they use.
class TelegramButtonsTest : public ::testing::Test {
 protected:
  TelegramButtonsTest() {
    // Replaced before anything reads the provider, so the language choice is stored in the
    // temporary folder.
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(prefs_.path()); });
    });
    setCurrentLang(AppLang::en);
  }
  ~TelegramButtonsTest() override { setCurrentLang(AppLang::ru); }

  std::unique_ptr<TelegramButtonsModel> make(TargetPlatform platform) {
    return std::make_unique<TelegramButtonsModel>(providers_, platform, launcher_.opener());
  }
  // Takes the links directly, so a test can put a broken one in the set, which the platform
  // overload cannot.
  std::unique_ptr<TelegramButtonsModel> make(std::optional<TelegramLinks> links) {
    return std::make_unique<TelegramButtonsModel>(providers_, std::move(links), launcher_.opener());
  }

  QTemporaryDir prefs_;
  ProviderContainer providers_;
  FakeLauncher launcher_{Answer::opened, Install::none};
  // Listens to the one shared host, so it counts any snack shown from here on. Tests that loop
  // clear it on each pass.
  QSignalSpy snacks_{&SnackHost::instance(), &SnackHost::shown};
};

TEST_F(TelegramButtonsTest, EachButtonOpensItsLinkOfThePlatformsSet) {
  auto model = make(TargetPlatform::windows);
  model->go(TelegramButtonsModel::Bot);
  model->go(TelegramButtonsModel::Chat);
  model->go(TelegramButtonsModel::Channel);
  ASSERT_EQ(launcher_.links.size(), 3u);
  EXPECT_EQ(launcher_.links[0].adjusted(QUrl::RemoveQuery),
            QUrl(QString::fromLatin1(hosts::kBotLink.data(), qsizetype(hosts::kBotLink.size()))));
  EXPECT_EQ(launcher_.links[0].query(), "start=ref_00000003");
  EXPECT_EQ(launcher_.links[1], QUrl(QString::fromLatin1(hosts::kTelegramChatLinks[2].data())));
  EXPECT_EQ(launcher_.links[2], QUrl(QString::fromLatin1(hosts::kTelegramChannelLinks[2].data())));
  EXPECT_EQ(snacks_.count(), 0);

  // Numbers past either end of the three buttons are ignored: no link is opened and no failure is
  // shown.
  model->go(3);  // no such button
  model->go(-1);
  EXPECT_EQ(launcher_.links.size(), 3u);
  EXPECT_EQ(snacks_.count(), 0);
}

TEST_F(TelegramButtonsTest, ALinkThatCannotBeOpenedIsTheSnack) {
  struct Case {
    const char* what;
    Answer answer;
    QString link;
    bool reachesTheOpener;
  };
  const QString good = QStringLiteral("https://t.example.invalid/+chat");
  // In the first three cases the opener is asked and fails. In the last three it would have
  // answered "opened", so a snack together with no recorded link proves that the model turned the
  // link down itself: one is empty, one has no scheme and one has an unclosed bracket in its host.
  for (const Case& c : {Case{"refused", Answer::refused, good, true}, Case{"throws", Answer::throws, good, true},
                        Case{"a fault", Answer::faults, good, true}, Case{"no link", Answer::opened, QString(), false},
                        Case{"relative", Answer::opened, QStringLiteral("t.example.invalid/+chat"), false},
                        Case{"unparsable", Answer::opened, QStringLiteral("https://[t.example/+chat"), false}}) {
    SCOPED_TRACE(c.what);
    launcher_.answer = c.answer;
    launcher_.links.clear();
    snacks_.clear();
    // Only the chat link in the middle varies. The good ones on both sides would be recorded if
    // the wrong button's link were taken.
    auto model = make(TelegramLinks{good, c.link, good});
    model->go(TelegramButtonsModel::Chat);
    EXPECT_EQ(launcher_.links.size(), c.reachesTheOpener ? 1u : 0u);
    ASSERT_EQ(snacks_.count(), 1);
    EXPECT_EQ(snacks_.at(0).at(0).toString(), kFailed);
  }
}

TEST_F(TelegramButtonsTest, ARowGoneWhileItsLinkOpensSaysNothing) {
  for (const bool stays : {true, false}) {
    launcher_.answer = Answer::refused;
    // Closing the gate keeps the opening unfinished after go() returns, which gives the test time
    // to remove the row.
    launcher_.hold.close();
    snacks_.clear();
    auto model = make(TargetPlatform::linux);
    model->go(TelegramButtonsModel::Bot);
    // Makes sure that the answer is still pending, otherwise the removal below would come too late
    // to test anything.
    ASSERT_EQ(launcher_.answered, 0);
    if (!stays) model.reset();
    // Lets the refusal through. With the model gone, the waiting code must notice this and not
    // touch it, while the pass that keeps the row proves that a snack would otherwise appear.
    launcher_.hold.open();
    EXPECT_EQ(snacks_.count(), stays ? 1 : 0) << (stays ? "still there" : "gone");
    // Set back so that the pending check holds in the second pass as well.
    launcher_.answered = 0;
  }
}

TEST_F(TelegramButtonsTest, TheTextsFollowTheLanguage) {
  auto model = make(TargetPlatform::linux);
  QSignalSpy changed(model.get(), &TextsModel::textsChanged);
  struct Case {
    AppLang lang;
    QStringList texts;  // label and tooltip of the bot, the chat, the channel
  };
  // English comes last because the fixture starts in it. Each choice is thus a real change and has
  // to emit the signal.
  const Case cases[] = {
      {AppLang::ru,
       {"Бот", "Бот KaloZuna в Telegram", "Чат", "Чат пользователей в Telegram", "Канал",
        "Канал Kalo Info в Telegram"}},
      {AppLang::zh,
       {"机器人", "KaloZuna 的 Telegram 机器人", "群聊", "Telegram 用户群", "频道", "Kalo Info 的 Telegram 频道"}},
      {AppLang::en,
       {"Bot", "The KaloZuna bot in Telegram", "Chat", "Users’ chat in Telegram", "Channel",
        "The Kalo Info channel in Telegram"}}};
  for (const Case& c : cases) {
    changed.clear();
    providers_.read(appLangProvider).choose(c.lang);
    // At least one, since the number of signals per change is not fixed here.
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ((QStringList{model->botLabel(), model->botTooltip(), model->chatLabel(), model->chatTooltip(),
                           model->channelLabel(), model->channelTooltip()}),
              c.texts);
  }
}

}  // namespace
}  // namespace kalo::app
