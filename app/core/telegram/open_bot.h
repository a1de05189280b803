#pragma once

// Opening links outside the app, in the system's browser or the registered
// handler, and opening the service's Telegram bot.

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace kalo::app {

// Opens a link outside the app; true when it was opened.
using LinkOpener = std::function<QCoro::Task<bool>(QUrl)>;

// Makes `launcher` the process's URL launcher, which every opening of a
// link goes through, and returns the one before; an empty one stands for
// the desktop's (QDesktopServices). For tests, which put the old one back.
LinkOpener setLinkLauncher(LinkOpener launcher);

// Asks the launcher to open `link` outside the app: true when it reports
// success; false when it reports failure or throws an exception. A
// std::logic_error, a fault of the program, is thrown on, as is anything
// thrown that is no std::exception.
QCoro::Task<bool> openLinkOutside(QUrl link);

// The service's Telegram bot: its user name with "@", as the sign-in texts
// name it.
QString kaloBotHandle();
// This platform's link to the bot; with `start`, its query is start= and
// that value alone.
QUrl kaloBotLink(const std::optional<QString>& start = std::nullopt);

// "Couldn't open Telegram. Please try again." in the current language.
QString couldNotOpenTelegramText();

// Opens the bot through openLinkOutside. When it could not be opened and
// `shown()` (asked once the attempt has ended) is still true, the snack
// bar shows couldNotOpenTelegramText(). Never fails.
QCoro::Task<> openKaloBot(std::function<bool()> shown, std::optional<QString> start = std::nullopt);

}  // namespace kalo::app
