#pragma once

// The one way into both chats, at the right end of every screen frame's
// footer: the assistant mark with a badge of the unread support messages.
// While there are any, a tap opens the support chat; otherwise the
// assistant chat, as a guest on the sign-in screens.

#include "app/core/i18n/texts_model.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include <cstdint>
#include <optional>

class QJSEngine;
class QQmlEngine;

namespace kalo::app {

class PageStack;

// (The base is named in full so that the QML type information knows it.)
class ChatBubbleState : public kalo::app::TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app root owns the bubble's state")
  // The badge's number; 0 shows no badge.
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(QString tooltip READ tooltip NOTIFY textsChanged)

 public:
  ChatBubbleState(ProviderContainer& providers, PageStack& pages, QObject* parent = nullptr);

  // 0 while nobody is signed in; else the unread count, 0 while the first
  // count loads or after a failure. A recount keeps the last one until it
  // comes. The tap reads this same number, so badge and destination agree.
  int count() const { return shown_; }
  QString tooltip() const;

  // What a tap opens: the support chat of this account, or none for the
  // assistant chat.
  std::optional<std::int64_t> supportTarget() const;
  // A tap of the bubble in the frame of `screen`, with its VPN word.
  Q_INVOKABLE void tap(QQuickItem* from, const QString& screen, const QString& vpn);

 signals:
  void changed();

 private:
  std::optional<std::int64_t> account() const;
  void recount();

  ProviderContainer& providers_;
  PageStack& pages_;
  int shown_ = 0;
};

// The frames' way to the app's one bubble state.
class ChatBubbleHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(kalo::app::ChatBubbleState* bubble READ bubble NOTIFY bubbleChanged)

 public:
  // No default argument: QML then makes its singleton through `create`.
  explicit ChatBubbleHost(QObject* parent) : QObject(parent) {}
  static ChatBubbleHost& instance();
  static ChatBubbleHost* create(QQmlEngine*, QJSEngine*);

  ChatBubbleState* bubble() const { return bubble_; }
  void setBubble(ChatBubbleState* bubble);

 signals:
  void bubbleChanged();

 private:
  QPointer<ChatBubbleState> bubble_;
};

}  // namespace kalo::app
