/*
 * Builds the bot's link from the host constants and hands it to an opener. A missing opener, an
 * answer of false and a std::exception all end in the same failure message.
 */
#include "app/features/telegram/kalo_bot.h"

#include "app/core/i18n/app_lang.h"
#include "common/service_hosts.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrlQuery>

namespace kalo::app {

QString kaloBotHandle() { return QString::fromLatin1(hosts::kBotHandle.data(), qsizetype(hosts::kBotHandle.size())); }

QUrl kaloBotLink(const std::optional<QString>& start) {
  QUrl link(QString::fromLatin1(hosts::kBotLink.data(), qsizetype(hosts::kBotLink.size())), QUrl::StrictMode);
  if (start) {
    QUrlQuery query;
    // QUrlQuery takes text that is already percent-encoded, so a raw "%41" in the value would come
    // out as "A"; encoded first, it travels as "%2541".
    query.addQueryItem(QStringLiteral("start"), QString::fromUtf8(QUrl::toPercentEncoding(*start)));
    link.setQuery(query);
  }
  return link;
}

bool openWithDesktop(const QUrl& link) { return QDesktopServices::openUrl(link); }

QString kaloBotFailedText() {
  return tr(QStringLiteral("Не удалось открыть Telegram. Попробуйте ещё раз."),
            QStringLiteral("Couldn't open Telegram. Please try again."), QStringLiteral("无法打开 Telegram，请重试。"));
}

void openKaloBot(QObject* caller, const std::function<void(const QString&)>& showMessage, std::optional<QString> start,
                 const LinkOpener& open) {
  // Turns null if the caller is destroyed while the opener runs; the message is then dropped, as
  // it is for a null caller.
  QPointer<QObject> shown(caller);
  bool opened = false;
  try {
    opened = open && open(kaloBotLink(start));
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened && shown && showMessage) showMessage(kaloBotFailedText());
}

}  // namespace kalo::app
