/*
 * Supplies the texts and links of the three Telegram buttons and opens a link on a tap. The texts
 * are looked up in the current language at each read. A tap goes through go, which checks the
 * index and picks the link, to goTo, which awaits the opener as a detached task and reports a
 * failure in the snack bar.
 */
#include "app/features/telegram/telegram_buttons_model.h"

#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/snack_host.h"

#include <QPointer>
#include <QUrl>

#include <exception>
#include <utility>

namespace kalo::app {

TelegramButtonsModel::TelegramButtonsModel(ProviderContainer& providers, TargetPlatform platform, LinkOpener open,
                                           QObject* parent)
    : TelegramButtonsModel(providers, TelegramLinks::of(platform), std::move(open), parent) {}

TelegramButtonsModel::TelegramButtonsModel(ProviderContainer& providers, std::optional<TelegramLinks> links,
                                           LinkOpener open, QObject* parent)
    : TextsModel(providers, parent), links_(std::move(links)), open_(std::move(open)) {}

QString TelegramButtonsModel::botLabel() const {
  return kalo::app::tr(QStringLiteral("Бот"), QStringLiteral("Bot"), QStringLiteral("机器人"));
}

QString TelegramButtonsModel::botTooltip() const {
  return kalo::app::tr(QStringLiteral("Бот KaloZuna в Telegram"), QStringLiteral("The KaloZuna bot in Telegram"),
                       QStringLiteral("KaloZuna 的 Telegram 机器人"));
}

QString TelegramButtonsModel::chatLabel() const {
  return kalo::app::tr(QStringLiteral("Чат"), QStringLiteral("Chat"), QStringLiteral("群聊"));
}

QString TelegramButtonsModel::chatTooltip() const {
  return kalo::app::tr(QStringLiteral("Чат пользователей в Telegram"), QStringLiteral("Users’ chat in Telegram"),
                       QStringLiteral("Telegram 用户群"));
}

QString TelegramButtonsModel::channelLabel() const {
  return kalo::app::tr(QStringLiteral("Канал"), QStringLiteral("Channel"), QStringLiteral("频道"));
}

QString TelegramButtonsModel::channelTooltip() const {
  return kalo::app::tr(QStringLiteral("Канал Kalo Info в Telegram"),
                       QStringLiteral("The Kalo Info channel in Telegram"),
                       QStringLiteral("Kalo Info 的 Telegram 频道"));
}

QString TelegramButtonsModel::link(Link which) const {
  // Without a set of links each button's link is empty; a tap on it then ends in the snack bar's
  // message, since goTo finds no valid URL.
  if (!links_) return {};
  switch (which) {
    case Bot: return links_->bot;
    case Chat: return links_->chat;
    case Channel: return links_->channel;
  }
  return {};
}

void TelegramButtonsModel::go(int index) {
  // The index comes from QML as a plain int, so its range is checked before the cast to Link.
  if (index < Bot || index > Channel) {
    qWarning("No Telegram button %d", index);
    return;
  }
  runDetached("Opening a Telegram link", [this, target = link(static_cast<Link>(index))] { return goTo(target); });
}

QCoro::Task<> TelegramButtonsModel::goTo(QString link) {
  // Taken before the first suspension, while the model still exists; it turns null once the model
  // is destroyed.
  const QPointer<TelegramButtonsModel> self(this);
  const LinkOpener open = open_;  // the model may go while the link opens
  bool opened = false;
  const QUrl url(link, QUrl::StrictMode);
  // A link without a scheme, such as "example/chat", parses as a relative URL and is refused here,
  // before the opener sees it.
  if (url.isValid() && !url.isRelative() && open) {
    try {
      QCoro::Task<bool> opening = open(url);
      opened = co_await std::move(opening);
    } catch (const std::exception& e) {
      // Only logged: `opened` is still false, so the code below shows the same message as for a
      // refusal.
      qWarning("A Telegram link could not be opened: %s", e.what());
    }
  }
  if (!opened && self) SnackHost::instance().show(couldNotOpenTelegramText());
}

}  // namespace kalo::app
