/*
 * Checks the link to the bot and what happens when it is opened. openKaloBot() gets a caller
 * object, a way to show a text, an optional start code and an opener, so the tests replace the
 * opener with lambdas that refuse, accept or destroy the caller midway. A message is due only
 * after a refusal with the caller still alive.
 */
#include "app/features/telegram/kalo_bot.h"

#include "app/core/i18n/app_lang.h"
#include "common/service_hosts.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

namespace kalo::app {
namespace {

TEST(KaloBot, TheLinkCarriesTheStartCodeOnlyWhenGiven) {
  EXPECT_EQ(kaloBotLink().toString(), QString::fromLatin1(hosts::kBotLink.data(), qsizetype(hosts::kBotLink.size())));
  EXPECT_FALSE(kaloBotLink().hasQuery());
  const QUrl started = kaloBotLink(QStringLiteral("a b&c"));
  // Decoding gives back "a b&c" whole, which fails if the ampersand went out unescaped and cut the
  // value short.
  EXPECT_EQ(QUrlQuery(started).queryItemValue("start", QUrl::FullyDecoded), "a b&c");
  EXPECT_EQ(started.adjusted(QUrl::RemoveQuery), kaloBotLink());
  EXPECT_TRUE(kaloBotHandle().startsWith(u'@'));
  EXPECT_TRUE(std::string_view(hosts::defaults::kBotLink).find(".invalid/") != std::string_view::npos);
}

TEST(KaloBot, AFailureToOpenIsShownOnlyWhileTheCallerIsThere) {
  const AppLang before = currentLang();
  struct Case {
    AppLang lang;
    const char* text;
  };
  const Case cases[] = {{AppLang::en, "Couldn't open Telegram. Please try again."},
                        {AppLang::ru, "Не удалось открыть Telegram. Попробуйте ещё раз."},
                        {AppLang::zh, "无法打开 Telegram，请重试。"}};
  for (const Case& c : cases) {
    setCurrentLang(c.lang);
    QObject caller;
    QString shown;
    openKaloBot(
        &caller, [&](const QString& text) { shown = text; }, std::nullopt, [](const QUrl&) { return false; });
    EXPECT_EQ(shown, QString::fromUtf8(c.text));
  }
  // Puts back the language found at the start, since it is shared by the whole process.
  setCurrentLang(before);

  QString shown;
  std::vector<QUrl> opened;
  QObject caller;
  openKaloBot(
      &caller, [&](const QString& text) { shown = text; }, std::nullopt,
      [&](const QUrl& link) {
        opened.push_back(link);
        return true;
      });
  EXPECT_EQ(opened, std::vector<QUrl>{kaloBotLink()});
  EXPECT_TRUE(shown.isEmpty());

  auto gone = std::make_unique<QObject>();
  QObject* goneCaller = gone.get();
  openKaloBot(
      goneCaller, [&](const QString& text) { shown = text; }, std::nullopt,
      [&](const QUrl&) {
        // Destroys the caller before the refusal is returned, so openKaloBot() must look at the
        // caller after opening, not just before.
        gone.reset();  // the caller goes while the link is opened
        return false;
      });
  EXPECT_TRUE(shown.isEmpty());
}

}  // namespace
}  // namespace kalo::app
