/*
 * Builds a platform's Telegram links from the shared host constants. The platform is first reduced
 * to a set number, which then serves twice: as the bot's start parameter and as the position in
 * the chat and channel lists.
 */
#include "app/core/telegram/telegram_links.h"

#include "common/service_hosts.h"

#include <QUrl>
#include <QUrlQuery>

#include <string_view>

namespace kalo::app {
namespace {

QString text(std::string_view value) { return QString::fromLatin1(value.data(), qsizetype(value.size())); }

// The set's number, 1 to 5; 0 for no platform of the toolkit.
int setOf(TargetPlatform platform) {
  switch (platform) {
    case TargetPlatform::android:
    case TargetPlatform::fuchsia: return 1;
    case TargetPlatform::iOS: return 2;
    case TargetPlatform::windows: return 3;
    case TargetPlatform::macOS: return 4;
    case TargetPlatform::linux: return 5;
  }
  // Reached only by a value outside the enumeration; with no default case above, compilers can
  // warn when a new platform is left out.
  return 0;
}

}  // namespace

TargetPlatform currentTargetPlatform() {
#if defined(Q_OS_ANDROID)
  return TargetPlatform::android;
#elif defined(Q_OS_IOS)
  return TargetPlatform::iOS;
#elif defined(Q_OS_MACOS)
  return TargetPlatform::macOS;
#elif defined(Q_OS_WIN)
  return TargetPlatform::windows;
#else
  return TargetPlatform::linux;
#endif
}

std::optional<TelegramLinks> TelegramLinks::of(TargetPlatform platform) {
  const int set = setOf(platform);
  if (set == 0) return std::nullopt;
  QUrl bot(text(hosts::kBotLink), QUrl::StrictMode);
  QUrlQuery query;
  // Pads the decimal number with zeros to eight digits: set 3 gives ref_00000003.
  query.addQueryItem(QStringLiteral("start"), QStringLiteral("ref_%1").arg(set, 8, 10, QLatin1Char('0')));
  bot.setQuery(query);
  // Sets count from 1, the lists from 0: macOS, set 4, takes index 3.
  const auto index = static_cast<std::size_t>(set - 1);
  return TelegramLinks{bot.toString(QUrl::FullyEncoded), text(hosts::kTelegramChatLinks[index]),
                       text(hosts::kTelegramChannelLinks[index])};
}

}  // namespace kalo::app
