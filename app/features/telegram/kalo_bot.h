#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace kalo::app {

// The service's Telegram bot: its user name with "@", as the sign-in texts
// name it.
QString kaloBotHandle();
// The link that opens the bot, with `start` as its start parameter when given.
QUrl kaloBotLink(const std::optional<QString>& start = std::nullopt);

// Opens a link outside the app; false when it could not be opened.
using LinkOpener = std::function<bool(const QUrl&)>;
// The desktop's own opener.
bool openWithDesktop(const QUrl& link);

// "Couldn't open Telegram. Please try again." in the current language.
QString kaloBotFailedText();

// Opens the bot. When that fails and `caller` is still there, `showMessage`
// gets kaloBotFailedText(). Never fails.
void openKaloBot(QObject* caller, const std::function<void(const QString&)>& showMessage,
                 std::optional<QString> start = std::nullopt, const LinkOpener& open = openWithDesktop);

}  // namespace kalo::app
