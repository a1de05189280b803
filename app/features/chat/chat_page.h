#pragma once

// The conversation with the service's assistant, in two modes: signed in,
// the service keeps it and the page shows its last 50 messages; as a guest
// nothing is kept and each message carries the 6 before it. One photo may
// go with each message. The page belongs to the account it was opened
// for and closes itself when another one (or none) is signed in.

#include "app/core/async/cancel_token.h"
#include "app/core/i18n/texts_model.h"
#include "app/features/chat/chat_api.h"
#include "app/features/chat/keyed_rows.h"

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QCoroTask>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace kalo::app {

class AppClock;
class PageRoute;
class PageStack;
class WindowLifecycle;

inline constexpr int kChatPreviewsKept = 6;
inline constexpr int kGuestHistorySent = 6;

// What a failed send shows: the table of ChatApiException codes, the rate
// limit with its delay (60 s without one), anything else as no reply.
QString chatSendErrorText(const std::exception_ptr& error);
// What a failed pick shows: the photo limit for the too-large code, else
// that the photo could not be opened.
QString chatPickErrorText(const std::exception_ptr& error);
// "Choose a photo up to 20 MB."
QString chatPhotoLimitText();

struct ChatPageOptions {
  AppClock* clock = nullptr;             // the app's by default
  WindowLifecycle* lifecycle = nullptr;  // the app's by default, for its frames
  QString platform = QStringLiteral("linux");
  std::function<QString()> version;  // the app's version without its build by default
};

// (The base is named in full so that the QML type information knows it.)
class ChatPageState : public kalo::app::TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("pushed by the chat bubble")
  // False once the account changed: the page shows nothing as it goes.
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool guest READ guest CONSTANT)
  // In display order, oldest first: key (the id), user, content, hasPhoto,
  // hasPreview and preview (the JPEG sent, or empty), actions (label and
  // value of each shown one), recent (one of the last two).
  Q_PROPERTY(kalo::app::KeyedRows* messages READ messageModel CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool picking READ picking NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool canReset READ canReset NOTIFY changed)
  Q_PROPERTY(QByteArray pendingPhoto READ pendingPhotoBytes NOTIFY changed)
  Q_PROPERTY(bool hasPendingPhoto READ hasPendingPhoto NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(QString composerText READ composerText WRITE setComposerText NOTIFY composerTextChanged)
  Q_PROPERTY(QString title READ title NOTIFY textsChanged)
  Q_PROPERTY(QString supportLabel READ supportLabel NOTIFY textsChanged)
  Q_PROPERTY(QString resetLabel READ resetLabel NOTIFY textsChanged)
  Q_PROPERTY(QString botLabel READ botLabel NOTIFY textsChanged)
  // The message views' texts.
  Q_PROPERTY(QString sentPhoto READ sentPhoto NOTIFY textsChanged)
  Q_PROPERTY(QString photoAttached READ photoAttached NOTIFY textsChanged)
  Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY textsChanged)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY textsChanged)
  Q_PROPERTY(QString photoPreview READ photoPreview NOTIFY textsChanged)
  Q_PROPERTY(QString photoAttachment READ photoAttachment NOTIFY textsChanged)
  Q_PROPERTY(QString removePhotoLabel READ removePhotoLabel NOTIFY textsChanged)
  Q_PROPERTY(QString attachLabel READ attachLabel NOTIFY textsChanged)
  Q_PROPERTY(QString messageHint READ messageHint NOTIFY textsChanged)
  Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY textsChanged)

 public:
  using Options = ChatPageOptions;
  // `screen` is "home", "login" or "code"; `vpn` the VPN word for screens
  // other than the home.
  ChatPageState(ProviderContainer& providers, QString screen, QString vpn, Options options = {});
  ~ChatPageState() override;

  // The page is on its stack as `route`: the history loads.
  void start(PageRoute* route);

  // The operations, for those that wait for them.
  QCoro::Task<> loadHistory();
  QCoro::Task<> send();
  QCoro::Task<> pickAttachment();
  QCoro::Task<> reset();
  QCoro::Task<ChatContext> context();

  Q_INVOKABLE void sendMessage();
  Q_INVOKABLE void attach();
  Q_INVOKABLE void removePhoto();
  Q_INVOKABLE void newConversation();
  Q_INVOKABLE void openSupport(QQuickItem* from);
  Q_INVOKABLE void openBot();
  // A suggested action's tap: its https address opened outside the app.
  Q_INVOKABLE void openAction(const QString& value);

  bool active() const;
  bool shown() const { return active(); }
  bool guest() const { return !account_.has_value(); }
  const std::optional<std::int64_t>& account() const { return account_; }
  const QString& screen() const { return screen_; }
  KeyedRows* messageModel() { return &rows_; }
  const std::vector<ChatMessage>& messages() const { return messages_; }
  const std::map<std::int64_t, std::vector<ChatAction>>& actions() const { return actions_; }
  const std::vector<std::pair<std::int64_t, QByteArray>>& previews() const { return previews_; }
  const std::optional<QByteArray>& pendingPhoto() const { return pendingPhoto_; }
  QByteArray pendingPhotoBytes() const { return pendingPhoto_.value_or(QByteArray()); }
  bool hasPendingPhoto() const { return pendingPhoto_.has_value(); }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  bool picking() const { return picking_; }
  bool busy() const { return sending_ || loading_; }
  bool canReset() const { return !messages_.empty() && !sending_; }
  std::optional<QString> error() const;
  QString errorText() const { return error().value_or(QString()); }
  const QString& composerText() const { return composer_; }
  void setComposerText(const QString& text);

  QString title() const;
  QString supportLabel() const;
  QString resetLabel() const;
  QString botLabel() const;
  QString sentPhoto() const;
  QString photoAttached() const;
  QString emptyTitle() const;
  QString emptyText() const;
  QString photoPreview() const;
  QString photoAttachment() const;
  QString removePhotoLabel() const;
  QString attachLabel() const;
  QString messageHint() const;
  QString sendLabel() const;

 signals:
  void changed();
  void composerTextChanged();
  // After a frame: the list is to move to its end.
  void jumpToBottomWanted();

 private:
  std::optional<std::int64_t> currentAccount() const;
  std::optional<QString> token() const;
  void sessionChanged();
  void closed();
  void jumpToBottom();
  void trimPreviews();
  void dropMessage(std::int64_t id);
  void refreshRows();
  std::int64_t nextLocalId();

  ProviderContainer& providers_;
  QString screen_;
  QString vpn_;
  AppClock& clock_;
  WindowLifecycle& lifecycle_;
  QString platform_;
  std::function<QString()> version_;
  std::optional<std::int64_t> account_;
  CancelToken cancel_;
  QPointer<PageRoute> route_;
  bool mounted_ = false;
  KeyedRows rows_;
  std::vector<ChatMessage> messages_;
  std::map<std::int64_t, std::vector<ChatAction>> actions_;
  std::vector<std::pair<std::int64_t, QByteArray>> previews_;  // in the order they came
  std::optional<QByteArray> pendingPhoto_;
  bool picking_ = false;
  bool loading_ = true;
  bool sending_ = false;
  std::function<QString()> error_;  // kept as its wording: it follows the language
  QString composer_;
  std::optional<std::int64_t> lastLocalId_;
};

// Pushes a chat page for `screen` and `vpn` on `stack`; ends when it has
// left the stack.
QCoro::Task<> openChatPage(PageStack& stack, QString screen, QString vpn);

}  // namespace kalo::app
