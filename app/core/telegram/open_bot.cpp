/*
 * Sends links out of the app through one replaceable launcher and tells the user when the bot
 * could not be opened. A link passes from openKaloBot to openLinkOutside and on to launch, which
 * awaits the function held in launcher(). Ordinary exceptions end as false in openLinkOutside;
 * openKaloBot catches what still escapes.
 */
#include "app/core/telegram/open_bot.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/snack_host.h"
#include "app/core/telegram/telegram_links.h"
#include "common/service_hosts.h"

#include <QDesktopServices>
#include <QUrlQuery>

#include <exception>
#include <stdexcept>
#include <utility>

namespace kalo::app {
namespace {

QCoro::Task<bool> openWithDesktop(QUrl link) { co_return QDesktopServices::openUrl(link); }

LinkOpener& launcher() {
  static LinkOpener current = openWithDesktop;
  return current;
}

// Hands `link` to the launcher of the moment; the launcher's copy lives in
// this frame until its answer has come.
QCoro::Task<bool> launch(QUrl link) {
  // setLinkLauncher may swap the launcher during the wait, and a coroutine lambda would then read
  // captures already destroyed.
  const LinkOpener open = launcher();
  QCoro::Task<bool> launched = open(std::move(link));
  const bool opened = co_await std::move(launched);
  co_return opened;
}

}  // namespace

LinkOpener setLinkLauncher(LinkOpener next) {
  if (!next) next = openWithDesktop;
  return std::exchange(launcher(), std::move(next));
}

QCoro::Task<bool> openLinkOutside(QUrl link) {
  try {
    QCoro::Task<bool> launching = launch(std::move(link));
    const bool opened = co_await std::move(launching);
    co_return opened;
  } catch (const std::logic_error&) {
    // std::logic_error derives from std::exception, so this handler has to come first or the next
    // one would swallow it.
    throw;
  } catch (const std::exception& e) {
    qWarning("A link could not be opened: %s", e.what());
    co_return false;
  }
}

QString kaloBotHandle() { return QString::fromLatin1(hosts::kBotHandle.data(), qsizetype(hosts::kBotHandle.size())); }

QUrl kaloBotLink(const std::optional<QString>& start) {
  // Every platform of the toolkit has its set.
  QUrl link(TelegramLinks::of(currentTargetPlatform())->bot, QUrl::StrictMode);
  if (start) {
    QUrlQuery query;
    // Encoded beforehand, a & in the value is not taken for a separator: a&b goes in as a%26b.
    query.addQueryItem(QStringLiteral("start"), QString::fromUtf8(QUrl::toPercentEncoding(*start)));
    // Replaces the whole query, so the platform's ref_ value does not stay beside the given one.
    link.setQuery(query);
  }
  return link;
}

QString couldNotOpenTelegramText() {
  return tr(QStringLiteral("Не удалось открыть Telegram. Попробуйте ещё раз."),
            QStringLiteral("Couldn't open Telegram. Please try again."), QStringLiteral("无法打开 Telegram，请重试。"));
}

QCoro::Task<> openKaloBot(std::function<bool()> shown, std::optional<QString> start) {
  bool opened = false;
  try {
    QCoro::Task<bool> opening = openLinkOutside(kaloBotLink(start));
    opened = co_await std::move(opening);
  } catch (const std::exception& e) {
    qWarning("The bot could not be opened: %s", e.what());
  } catch (...) {
    qWarning("The bot could not be opened");
  }
  // An empty `shown` suppresses the message, as a false answer does.
  if (!opened && shown && shown()) SnackHost::instance().show(couldNotOpenTelegramText());
}

}  // namespace kalo::app
