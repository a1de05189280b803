#pragma once

// The service's places in Telegram for each platform: the bot with the
// platform's start parameter, and the users' chat and news channel.

#include <QString>

#include <optional>

namespace kalo::app {

// GNU dialects, and moc's copy of the compiler's macros, define `linux` as
// 1; the platform's name below is meant.
#ifdef linux
#undef linux
#endif

// The platforms the UI toolkit targets.
enum class TargetPlatform { android, fuchsia, iOS, linux, macOS, windows };

// The platform this build runs on: linux here.
TargetPlatform currentTargetPlatform();

// One platform's links, each an absolute https link as text.
struct TelegramLinks {
  QString bot;      // the service bot with the query start=<the set's parameter>
  QString chat;     // invite link of the users' chat
  QString channel;  // invite link of the news channel

  // The set of `platform`: 1 for Android and Fuchsia ("ref_00000001"), 2 for
  // iOS, 3 for Windows, 4 for macOS, 5 for Linux; none for a value outside
  // the enumeration.
  static std::optional<TelegramLinks> of(TargetPlatform platform);

  bool operator==(const TelegramLinks&) const = default;
};

}  // namespace kalo::app
