#pragma once

// The row of round links to the service in Telegram: the bot, the users'
// chat and the news channel, with their labels and tooltips in the current
// language and the links of a platform's set.

#include "app/core/i18n/texts_model.h"
#include "app/core/telegram/open_bot.h"
#include "app/core/telegram/telegram_links.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace kalo::app {

class TelegramButtonsModel : public TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the screen's view model")
  Q_PROPERTY(QString botLabel READ botLabel NOTIFY textsChanged)
  Q_PROPERTY(QString botTooltip READ botTooltip NOTIFY textsChanged)
  Q_PROPERTY(QString chatLabel READ chatLabel NOTIFY textsChanged)
  Q_PROPERTY(QString chatTooltip READ chatTooltip NOTIFY textsChanged)
  Q_PROPERTY(QString channelLabel READ channelLabel NOTIFY textsChanged)
  Q_PROPERTY(QString channelTooltip READ channelTooltip NOTIFY textsChanged)

 public:
  // The buttons, in the row's order; `go` takes one.
  enum Link { Bot = 0, Chat = 1, Channel = 2 };
  Q_ENUM(Link)

  // The links of `platform`'s set, opened with `open`.
  explicit TelegramButtonsModel(ProviderContainer& providers, TargetPlatform platform = currentTargetPlatform(),
                                LinkOpener open = openLinkOutside, QObject* parent = nullptr);
  // Given links; none leaves every button without one.
  TelegramButtonsModel(ProviderContainer& providers, std::optional<TelegramLinks> links, LinkOpener open,
                       QObject* parent = nullptr);

  QString botLabel() const;
  QString botTooltip() const;
  QString chatLabel() const;
  QString chatTooltip() const;
  QString channelLabel() const;
  QString channelTooltip() const;

  // The link of a button; empty for no link.
  QString link(Link which) const;

  // A tap on button `index` (a Link): opens its link. A link that does not
  // parse, an opener that answers false or throws: the snack bar says that
  // Telegram could not be opened, if this model still exists by then.
  Q_INVOKABLE void go(int index);

 private:
  QCoro::Task<> goTo(QString link);

  std::optional<TelegramLinks> links_;
  LinkOpener open_;
};

}  // namespace kalo::app
