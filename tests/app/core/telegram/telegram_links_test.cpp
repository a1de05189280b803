// Each platform's Telegram links: the bot with its set's start parameter
// and the set's own chat and channel invites, none for a value outside the
// platforms.
#include "app/core/telegram/telegram_links.h"

#include "common/service_hosts.h"

#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <string_view>

namespace kalo::app {
namespace {

// The size is passed along because a string_view need not end in a null character.
QString text(std::string_view value) { return QString::fromLatin1(value.data(), qsizetype(value.size())); }

TEST(TelegramLinks, EachPlatformHasItsSet) {
  struct Case {
    TargetPlatform platform;
    const char* start;
    int set;
  };
  // Android and Fuchsia share set 1; each other platform has a set of its own.
  const Case cases[] = {{TargetPlatform::android, "ref_00000001", 1}, {TargetPlatform::fuchsia, "ref_00000001", 1},
                        {TargetPlatform::iOS, "ref_00000002", 2},     {TargetPlatform::windows, "ref_00000003", 3},
                        {TargetPlatform::macOS, "ref_00000004", 4},   {TargetPlatform::linux, "ref_00000005", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const std::optional<TelegramLinks> links = TelegramLinks::of(c.platform);
    ASSERT_TRUE(links);
    // Strict mode rejects a malformed link where the default mode would quietly repair it.
    const QUrl bot(links->bot, QUrl::StrictMode);
    ASSERT_TRUE(bot.isValid());
    EXPECT_EQ(bot.adjusted(QUrl::RemoveQuery), QUrl(text(hosts::kBotLink)));
    EXPECT_EQ(bot.query(), QStringLiteral("start=") + c.start) << "the start parameter alone";
    // Sets count from 1 and the arrays from 0: Linux, set 5, reads index 4.
    const auto index = static_cast<std::size_t>(c.set - 1);
    EXPECT_EQ(links->chat, text(hosts::kTelegramChatLinks[index]));
    EXPECT_EQ(links->channel, text(hosts::kTelegramChannelLinks[index]));
  }
}

TEST(TelegramLinks, NoneOutsideThePlatformsAndLinuxHere) {
  // Values beyond either end of the platforms, made by a cast, give no links rather than those of
  // some default platform.
  EXPECT_EQ(TelegramLinks::of(static_cast<TargetPlatform>(99)), std::nullopt);
  EXPECT_EQ(TelegramLinks::of(static_cast<TargetPlatform>(-1)), std::nullopt);
  // The tests run on Linux, so that is the platform they must find.
  EXPECT_EQ(currentTargetPlatform(), TargetPlatform::linux);
}

}  // namespace
}  // namespace kalo::app
