/*
 * Runs the assistant chat page: its messages, composer, pending photo, error and the work under
 * way. User actions start detached coroutines that hold the page weakly; after a wait they check
 * that the page still exists and still serves the account it was opened for before they touch it.
 * A send shows the message at once under a local id, then either puts the service's answer in
 * place or takes the message back and returns the input. The view's rows are rebuilt from the
 * stored messages, actions and previews, so a change to any of these needs a refresh of the rows.
 */
#include "app/features/chat/chat_page.h"

#include "app/core/app_info.h"
#include "app/core/async/detached.h"
#include "app/core/telegram/open_bot.h"
#include "app/core/time/app_clock.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/chat_photo.h"
#include "app/features/chat/support_chat.h"
#include "app/features/common/page_stack.h"
#include "app/features/notifications/notification_center.h"

#include <QLoggingCategory>
#include <QUrl>

#include <algorithm>
#include <variant>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcChat, "kalo.chat")

QString loadFailed() {
  return tr(QStringLiteral("Не удалось загрузить чат."), QStringLiteral("Could not load the chat."),
            QStringLiteral("无法加载聊天。"));
}
QString sessionExpired() {
  return tr(QStringLiteral("Сессия истекла. Войдите заново."),
            QStringLiteral("Your session has expired. Please sign in again."),
            QStringLiteral("会话已过期，请重新登录。"));
}
QString noConnection() {
  return tr(QStringLiteral("Нет связи с сервером."), QStringLiteral("No connection to the server."),
            QStringLiteral("无法连接服务器。"));
}
QString assistantUnavailable() {
  return tr(QStringLiteral("Ассистент временно недоступен. Попробуйте ещё раз через несколько секунд."),
            QStringLiteral("The assistant is temporarily unavailable. Try again in a few seconds."),
            QStringLiteral("助手暂时不可用，请稍后重试。"));
}
QString tooManyMessages(std::int64_t seconds) {
  const QString n = QString::number(seconds);
  return tr(QStringLiteral("Слишком много сообщений. Попробуйте через ") + n + QStringLiteral(" с."),
            QStringLiteral("Too many messages. Try again in ") + n + QStringLiteral(" seconds."),
            QStringLiteral("消息过多，请在 ") + n + QStringLiteral(" 秒后重试。"));
}
QString photosUnavailable() {
  return tr(QStringLiteral("Сервер пока не принимает фото."), QStringLiteral("The server is not accepting photos yet."),
            QStringLiteral("服务器暂不接收照片。"));
}
QString noReply() {
  return tr(QStringLiteral("Не удалось получить ответ. Попробуйте ещё раз."),
            QStringLiteral("Couldn't get a reply. Please try again."), QStringLiteral("未能获取回复，请重试。"));
}
QString couldNotOpenPhoto() {
  return tr(QStringLiteral("Не удалось открыть фото."), QStringLiteral("Could not open the photo."),
            QStringLiteral("无法打开照片。"));
}

// The wording of a failed send, read in the language current when shown.
std::function<QString()> sendErrorWording(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ChatApiException& e) {
    switch (e.code()) {
      case ChatErrorCode::unauthorized: return sessionExpired;
      case ChatErrorCode::network: return noConnection;
      case ChatErrorCode::upstream:
      case ChatErrorCode::unconfigured: return assistantUnavailable;
      case ChatErrorCode::photoTooLarge: return chatPhotoLimitText;
      case ChatErrorCode::rateLimited: {
        // A rate limit that came without a waiting time is worded as 60 seconds. The number is
        // captured by value, since the exception is gone when the wording is called.
        const std::int64_t seconds = e.retryAfterSeconds().value_or(60);
        return [seconds] { return tooManyMessages(seconds); };
      }
      case ChatErrorCode::photosUnavailable: return photosUnavailable;
      case ChatErrorCode::unknown: return noReply;
    }
  } catch (...) {
  }
  return noReply;
}

std::function<QString()> pickErrorWording(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ChatApiException& e) {
    if (e.code() == ChatErrorCode::photoTooLarge) return chatPhotoLimitText;
  } catch (...) {
  }
  return couldNotOpenPhoto;
}

// An action the bubble offers: "open_url" with an https address that has a
// host.
bool shownAction(const ChatAction& action) {
  if (action.type != QLatin1String("open_url")) return false;
  const QUrl url(action.value, QUrl::StrictMode);
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

}  // namespace

QString chatSendErrorText(const std::exception_ptr& error) { return sendErrorWording(error)(); }
QString chatPickErrorText(const std::exception_ptr& error) { return pickErrorWording(error)(); }
QString chatPhotoLimitText() {
  return tr(QStringLiteral("Выберите фото размером до 20 МБ."), QStringLiteral("Choose a photo up to 20 MB."),
            QStringLiteral("请选择不超过 20 MB 的照片。"));
}

ChatPageState::ChatPageState(ProviderContainer& providers, QString screen, QString vpn, Options options)
    : TextsModel(providers),
      providers_(providers),
      screen_(std::move(screen)),
      vpn_(std::move(vpn)),
      clock_(options.clock ? *options.clock : AppClock::instance()),
      lifecycle_(options.lifecycle ? *options.lifecycle : WindowLifecycle::instance()),
      platform_(std::move(options.platform)),
      version_(options.version ? std::move(options.version) : std::function<QString()>(AppInfo::version)),
      rows_({"key", "user", "content", "hasPhoto", "hasPreview", "preview", "actions", "recent"}) {
  // The page belongs to the account signed in now, or to none. Later checks compare against this
  // value, so it has to be set before the session is listened to.
  account_ = currentAccount();
  providers_.listen(authNotifierProvider, this, [this] { sessionChanged(); });
  // The error is kept as its wording: a new language words it anew.
  connect(this, &TextsModel::textsChanged, this, &ChatPageState::changed);
}

// Stops requests that still hold a copy of the token; their coroutines then find the page pointer
// null.
ChatPageState::~ChatPageState() { cancel_.cancel(); }

void ChatPageState::start(PageRoute* route) {
  route_ = route;
  mounted_ = true;
  // However the page leaves the stack, this marks it closed and cancels its work. It is connected
  // before the history starts to load, so an early removal is not missed.
  connect(route, &PageRoute::removed, this, [this] { closed(); });
  emit changed();  // now on screen
  runDetached("Loading the chat", [self = QPointer<ChatPageState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->loadHistory();
  });
}

std::optional<std::int64_t> ChatPageState::currentAccount() const {
  const AuthState& state = providers_.read(authNotifierProvider).state();
  if (const auto* signedIn = std::get_if<AuthAuthenticated>(&state)) return signedIn->account().id;
  return std::nullopt;
}

std::optional<QString> ChatPageState::token() const {
  const AuthState& state = providers_.read(authNotifierProvider).state();
  if (const auto* signedIn = std::get_if<AuthAuthenticated>(&state)) return signedIn->accessToken();
  return std::nullopt;
}

// The test for going on after a wait: the page is on screen, its work is not cancelled and the
// session is still that of its account. Before `start` it is false, so nothing can be sent by
// then. It reads members, so a coroutine must check its page pointer first.
bool ChatPageState::active() const { return mounted_ && !cancel_.isCancelled() && currentAccount() == account_; }

void ChatPageState::sessionChanged() {
  // A refreshed token also lands here, but the account is the same and the page goes on
  // undisturbed.
  if (cancel_.isCancelled() || currentAccount() == account_) return;
  // Another account, or none: what is under way stops, the page empties,
  // and then it goes.
  cancel_.cancel();
  emit changed();
  // Removal waits for a frame, so that the view has drawn the emptied page first. The route is
  // checked again then, because the user may have left in the meantime.
  lifecycle_.afterNextFrame(this, [this] {
    if (mounted_ && route_ && route_->stack() && route_->active()) route_->stack()->remove(route_);
  });
}

void ChatPageState::closed() {
  mounted_ = false;
  cancel_.cancel();
}

std::int64_t ChatPageState::nextLocalId() {
  // Local ids are negative and come from the clock: 5000 ms gives −5,000,000.
  std::int64_t id = -(clock_.nowMs() * 1000);
  // Two sends within a millisecond, or a guest reply's id before, keep apart.
  if (lastLocalId_ && id > *lastLocalId_ - 2) id = *lastLocalId_ - 2;
  lastLocalId_ = id;
  return id;
}

QCoro::Task<> ChatPageState::loadHistory() {
  const std::optional<QString> access = token();
  if (!access || guest()) {
    // There is no history to fetch here, but the flag must still be cleared, or `send` would
    // refuse every message.
    loading_ = false;
    emit changed();
    co_return;
  }
  const QPointer<ChatPageState> self(this);
  // Copied into the coroutine, like the page pointer, so that neither is read from a page that may
  // be destroyed during the wait.
  const CancelToken cancel = cancel_;
  try {
    QCoro::Task<std::vector<ChatMessage>> loading = providers_.read(chatApiProvider).history(*access, cancel);
    std::vector<ChatMessage> history = co_await std::move(loading);
    if (!self || !active()) co_return;
    // Replacing the whole list loses no message of the user, since `send` refuses to run while the
    // history loads.
    messages_ = std::move(history);
    loading_ = false;
    refreshRows();
    emit changed();
    jumpToBottom();
  } catch (const std::exception& e) {
    qCWarning(lcChat) << "the chat history could not be loaded:" << e.what();
    // A failure that comes after the page closed or the session changed is logged and not shown.
    if (!self || !active()) co_return;
    loading_ = false;
    error_ = loadFailed;
    emit changed();
  }
}

QCoro::Task<ChatContext> ChatPageState::context() {
  // Everything of the page is read before the wait: the page may be gone
  // after it.
  ChatContext record{{QStringLiteral("platform"), platform_},
                     {QStringLiteral("screen"), screen_},
                     {QStringLiteral("version"), version_()},
                     {QStringLiteral("vpn"), vpn_}};
  // On the home screen the word given at opening gives way to the status read now, as it may have
  // changed since. A status that cannot be read is sent as "unknown" and does not stop the
  // message.
  if (screen_ == QLatin1String("home")) {
    AutoVpn& controller = providers_.read(autoVpnProvider);
    QString vpn;
    try {
      QCoro::Task<AutoStatus> reading = controller.status();
      vpn = autoStatusName(co_await std::move(reading));
    } catch (const std::exception& e) {
      qCInfo(lcChat) << "the connection status could not be read:" << e.what();
      vpn = QStringLiteral("unknown");
    }
    // This relies on "vpn" being the last entry of the record; an entry added after it would be
    // overwritten instead.
    record.back().second = vpn;
  }
  co_return record;
}

// Sends the composer's text, the pending photo or both. Everything up to the first wait runs in
// one go: the input is taken, the flag set and the message shown, so a second tap finds the page
// busy. After the waits there are three ends: the page is no longer active and nothing more is
// touched, a reply was shown and is announced, or the send failed and is undone.
QCoro::Task<> ChatPageState::send() {
  const QString text = composer_.trimmed();
  const std::optional<QByteArray> photo = pendingPhoto_;
  const std::optional<QString> access = token();
  // Text of spaces alone counts as empty, but a photo may go without text. Waiting for a running
  // pick keeps its photo from arriving after the message has left.
  if ((text.isEmpty() && !photo) || sending_ || picking_ || loading_ || !active()) co_return;
  if (!guest() && !access) co_return;
  const QPointer<ChatPageState> self(this);
  const CancelToken cancel = cancel_;
  // Taken before the new message joins the list, so a guest's request does not carry the same text
  // twice, once as the message and once as history.
  const std::vector<ChatMessage> earlier = messages_;
  const std::int64_t localId = nextLocalId();

  error_ = nullptr;
  sending_ = true;
  messages_.push_back(ChatMessage{localId, QStringLiteral("user"), text, photo.has_value()});
  // The preview is tied to the message by the local id; both must go or be replaced together.
  if (photo) previews_.emplace_back(localId, *photo);
  pendingPhoto_.reset();
  composer_.clear();
  refreshRows();
  emit changed();
  emit composerTextChanged();
  jumpToBottom();

  std::exception_ptr failure;
  std::optional<QString> replied;
  try {
    QCoro::Task<ChatContext> building = context();
    const ChatContext record = co_await std::move(building);
    if (!self || !active()) co_return;
    ChatApi& api = providers_.read(chatApiProvider);
    // The token as it is now: a refresh may have come during the wait.
    const QString currentToken = token().value_or(access.value_or(QString()));
    if (guest()) {
      // The smaller of the two numbers keeps the start inside the list: with 2 earlier messages
      // and a larger limit, both go.
      std::vector<ChatMessage> recent(earlier.end() - std::min<std::ptrdiff_t>(kGuestHistorySent, earlier.size()),
                                      earlier.end());
      QCoro::Task<QString> asking = api.sendGuest(cancel, text, record, std::move(recent), photo);
      const QString reply = co_await std::move(asking);
      if (!self || !active()) co_return;
      // The service gives a guest only the text of the reply, so it gets the local id reserved for
      // it, one below the message's.
      messages_.push_back(ChatMessage{localId - 1, QStringLiteral("assistant"), reply, false});
      trimPreviews();
      sending_ = false;
      refreshRows();
      emit changed();
      replied = reply;
    } else {
      QCoro::Task<SendMessageResult> asking = api.send(currentToken, account_, cancel, text, record, photo);
      SendMessageResult result = co_await std::move(asking);
      if (!self || !active()) co_return;
      // The service returns the user's message with its own id, so the local copy goes, or the
      // message would show twice. The photo's preview is stored anew under the new id, because the
      // rows find previews by id.
      dropMessage(localId);
      if (photo) previews_.emplace_back(result.userMessage.id, *photo);
      trimPreviews();
      messages_.push_back(result.userMessage);
      messages_.push_back(result.assistantMessage);
      // Kept under the reply's id, by which the rows look the actions up.
      if (!result.actions.empty()) actions_[result.assistantMessage.id] = result.actions;
      sending_ = false;
      refreshRows();
      emit changed();
      replied = result.assistantMessage.content;
    }
  } catch (...) {
    // Only kept here and dealt with below, so that the check for a living page comes before any
    // member is touched.
    failure = std::current_exception();
  }
  if (!self || !active()) co_return;
  if (replied) {
    // The reply is shown, the list moves to it after the next frame, and
    // the desktop hears of it for a window behind.
    jumpToBottom();
    // The reply already stands in the list, so a failed announcement is only logged. Let out, it
    // would skip the quiet end of a send that succeeded.
    try {
      QCoro::Task<> telling = providers_.read(notificationCenterProvider).assistantReplied(*replied);
      co_await std::move(telling);
    } catch (const std::exception& e) {
      qCWarning(lcChat) << "the reply could not be announced:" << e.what();
    } catch (...) {
      qCWarning(lcChat) << "the reply could not be announced";
    }
    co_return;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      qCWarning(lcChat) << "the message could not be sent:" << e.what();
    } catch (...) {
    }
    // Nothing the user gave is lost: the text goes back to an empty
    // composer, the photo back when no other waits.
    dropMessage(localId);
    if (!pendingPhoto_ && photo) pendingPhoto_ = photo;
    // Typing goes on being possible during a send. Only a blank composer is refilled, so newer
    // text is not overwritten.
    const bool refill = composer_.trimmed().isEmpty();
    if (refill) composer_ = text;
    // The wording is made from the exception now and kept as a function, which also serves after a
    // change of language.
    error_ = sendErrorWording(failure);
    refreshRows();
    if (refill) emit composerTextChanged();
  }
  sending_ = false;
  emit changed();
}

QCoro::Task<> ChatPageState::pickAttachment() {
  // Picking and sending shut each other out, and a second pick cannot start while one is open.
  if (!active() || sending_ || picking_) co_return;
  const QPointer<ChatPageState> self(this);
  picking_ = true;
  emit changed();
  std::exception_ptr failure;
  std::optional<QByteArray> picked;
  try {
    QCoro::Task<std::optional<QByteArray>> picking = providers_.read(chatPhotoPickerProvider).pick();
    picked = co_await std::move(picking);
    // The limit itself is allowed: 20,971,520 bytes pass and one more does not. Checking here
    // keeps an unusable photo from ever waiting in the composer.
    if (picked && (picked->isEmpty() || picked->size() > ChatApi::kMaxPhotoBytes)) {
      picked.reset();
      failure = std::make_exception_ptr(std::runtime_error("the picked photo is empty or too large"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !active()) co_return;
  // A pick that ends with neither a photo nor a failure leaves the photo and the error from before
  // in place. A new photo replaces the waiting one and clears the error.
  if (picked) {
    pendingPhoto_ = std::move(picked);
    error_ = nullptr;
  }
  picking_ = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      qCWarning(lcChat) << "the photo could not be attached:" << e.what();
    } catch (...) {
    }
    error_ = pickErrorWording(failure);
  }
  emit changed();
}

QCoro::Task<> ChatPageState::reset() {
  const QPointer<ChatPageState> self(this);
  // A guest's conversation is kept only by this page, so emptying the lists is all there is to do.
  // For an account the service is asked first.
  if (!guest()) {
    const std::optional<QString> access = token();
    if (!access) co_return;
    try {
      QCoro::Task<> resetting = providers_.read(chatApiProvider).reset(*access);
      co_await std::move(resetting);
    } catch (const std::exception& e) {
      qCInfo(lcChat) << "the conversation could not be reset:" << e.what();
      // The messages stay when the request fails, so the page does not look empty while the
      // conversation may still go on at the service.
      co_return;
    }
  }
  if (!self || !active()) co_return;
  // All three go together, since actions and previews are found by message id. The composer, a
  // waiting photo and the error are left alone.
  messages_.clear();
  actions_.clear();
  previews_.clear();
  refreshRows();
  emit changed();
}

// New previews are added at the end, so the first is the oldest. A message that loses its preview
// keeps `hasPhoto`, and its row still tells that a photo was sent.
void ChatPageState::trimPreviews() {
  while (previews_.size() > std::size_t(kChatPreviewsKept)) previews_.erase(previews_.begin());
}

// Removes the message and its preview together; an id that is not there changes nothing. The
// caller refreshes the rows.
void ChatPageState::dropMessage(std::int64_t id) {
  std::erase_if(messages_, [id](const ChatMessage& message) { return message.id == id; });
  std::erase_if(previews_, [id](const auto& preview) { return preview.first == id; });
}

void ChatPageState::jumpToBottom() {
  // The new rows need a frame to be laid out before the view can scroll to their end, and the page
  // may close within that frame.
  lifecycle_.afterNextFrame(this, [this] {
    if (mounted_) emit jumpToBottomWanted();
  });
}

// Builds every row afresh from the messages, the actions and the previews. It must run after a
// change to any of them, before `changed` tells the view.
void ChatPageState::refreshRows() {
  std::vector<QVariantMap> rows;
  const std::size_t count = messages_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const ChatMessage& message = messages_[i];
    QVariantList shown;
    if (const auto found = actions_.find(message.id); found != actions_.end()) {
      for (const ChatAction& action : found->second) {
        // Actions that cannot be opened are left out here, so the view offers no button without
        // effect.
        if (!shownAction(action)) continue;
        shown.push_back(QVariantMap{{QStringLiteral("label"), action.label}, {QStringLiteral("value"), action.value}});
      }
    }
    QByteArray preview;
    // Goes through the whole list, so if an id had two previews the later one would win.
    for (const auto& [id, bytes] : previews_) {
      if (id == message.id) preview = bytes;
    }
    // The last two messages count as recent: of five, those at index 3 and 4. Adding 2 to the
    // index, rather than taking 2 from the count, keeps a list of one message from wrapping below
    // zero.
    rows.push_back({{QStringLiteral("key"), QVariant::fromValue<qint64>(message.id)},
                    {QStringLiteral("user"), message.isUser()},
                    {QStringLiteral("content"), message.content},
                    {QStringLiteral("hasPhoto"), message.hasPhoto},
                    {QStringLiteral("hasPreview"), !preview.isEmpty()},
                    {QStringLiteral("preview"), preview},
                    {QStringLiteral("actions"), shown},
                    {QStringLiteral("recent"), i + 2 >= count}});
  }
  rows_.set(std::move(rows));
}

std::optional<QString> ChatPageState::error() const {
  if (!error_) return std::nullopt;
  return error_();
}

void ChatPageState::setComposerText(const QString& text) {
  // An unchanged text sends no signal, so a view bound in both directions does not echo its own
  // edit.
  if (text == composer_) return;
  composer_ = text;
  emit composerTextChanged();
}

void ChatPageState::sendMessage() {
  // The task holds the page weakly until it starts; `send` then makes its own checks, so a tap at
  // a bad moment does nothing.
  runDetached("Sending a chat message", [self = QPointer<ChatPageState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->send();
  });
}

void ChatPageState::attach() {
  runDetached("Attaching a chat photo", [self = QPointer<ChatPageState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->pickAttachment();
  });
}

void ChatPageState::removePhoto() {
  if (!pendingPhoto_) return;
  pendingPhoto_.reset();
  emit changed();
}

void ChatPageState::newConversation() {
  if (!canReset()) return;
  runDetached("Starting a new conversation", [self = QPointer<ChatPageState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->reset();
  });
}

void ChatPageState::openSupport(QQuickItem* from) {
  // A guest has no account to open the support chat for.
  if (!account_ || !active()) return;
  runDetached("Opening the support chat",
              [from = QPointer<QQuickItem>(from), account = *account_] { return SupportChat::open(from, account); });
}

void ChatPageState::openBot() {
  runDetached("Opening the Telegram bot", [self = QPointer<ChatPageState>(this)] {
    // The opener is given a check, not the page itself, and can ask whether the page still stands
    // when it needs to know.
    return openKaloBot([self] { return self && self->active(); });
  });
}

QString ChatPageState::title() const {
  // The namespace is spelled out, because a bare `tr` inside a QObject class would find
  // `QObject::tr`.
  return app::tr(QStringLiteral("Ассистент KaloZuna"), QStringLiteral("KaloZuna assistant"),
                 QStringLiteral("KaloZuna 助手"));
}
QString ChatPageState::supportLabel() const {
  return app::tr(QStringLiteral("Написать поддержке"), QStringLiteral("Message support"), QStringLiteral("联系客服"));
}
QString ChatPageState::resetLabel() const {
  return app::tr(QStringLiteral("Новый разговор"), QStringLiteral("New conversation"), QStringLiteral("新对话"));
}
QString ChatPageState::botLabel() const {
  return app::tr(QStringLiteral("Открыть бота в Telegram"), QStringLiteral("Open the Telegram bot"),
                 QStringLiteral("打开 Telegram 机器人"));
}

void ChatPageState::openAction(const QString& value) {
  // The value comes back from the view as plain text, so it passes the same test as the shown
  // actions before it is opened.
  const QUrl url(value, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return;
  runDetached("Opening a suggested action", [url]() -> QCoro::Task<> { co_await openLinkOutside(url); });
}

QString ChatPageState::sentPhoto() const {
  return app::tr(QStringLiteral("Отправленное фото"), QStringLiteral("Sent photo"), QStringLiteral("已发送照片"));
}
QString ChatPageState::photoAttached() const {
  return app::tr(QStringLiteral("Фото прикреплено"), QStringLiteral("Photo attached"), QStringLiteral("已附加照片"));
}
QString ChatPageState::emptyTitle() const {
  return app::tr(QStringLiteral("Спросите ассистента"), QStringLiteral("Ask the assistant"),
                 QStringLiteral("向助手提问"));
}
QString ChatPageState::emptyText() const {
  return app::tr(QStringLiteral("Подписка, оплата, подключение, серверы —\nпомогу разобраться."),
                 QStringLiteral("Subscription, payment, connection, servers —\nI’ll help you sort it out."),
                 QStringLiteral("订阅、付款、连接、服务器——\n我来帮您解决。"));
}
QString ChatPageState::photoPreview() const {
  return app::tr(QStringLiteral("Предпросмотр фото"), QStringLiteral("Photo preview"), QStringLiteral("照片预览"));
}
QString ChatPageState::photoAttachment() const {
  return app::tr(QStringLiteral("Фото к сообщению"), QStringLiteral("Photo attachment"), QStringLiteral("照片附件"));
}
QString ChatPageState::removePhotoLabel() const {
  return app::tr(QStringLiteral("Убрать фото"), QStringLiteral("Remove photo"), QStringLiteral("移除照片"));
}
QString ChatPageState::attachLabel() const {
  return app::tr(QStringLiteral("Прикрепить фото"), QStringLiteral("Attach photo"), QStringLiteral("附加照片"));
}
QString ChatPageState::messageHint() const {
  return app::tr(QStringLiteral("Сообщение…"), QStringLiteral("Message…"), QStringLiteral("输入消息…"));
}
QString ChatPageState::sendLabel() const {
  return app::tr(QStringLiteral("Отправить"), QStringLiteral("Send"), QStringLiteral("发送"));
}

QCoro::Task<> openChatPage(PageStack& stack, QString screen, QString vpn) {
  auto state = std::make_unique<ChatPageState>(stack.providers(), std::move(screen), std::move(vpn));
  // The pointer has to be taken before the push, which moves the ownership away and leaves `state`
  // empty.
  ChatPageState* page = state.get();
  PageRoute* route = stack.push(QStringLiteral("chat"), std::move(state));
  // Only after the push is there a route for the page to watch; the history starts to load here.
  page->start(route);
  // The task lasts until the page is left, so a caller that awaits it goes on only then.
  co_await route->left();
}

}  // namespace kalo::app
