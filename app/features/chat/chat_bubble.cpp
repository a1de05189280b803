/*
 * Holds the number on the chat bubble's badge and turns a tap into one of the two chats. Changes
 * of the session and of the unread count both run the same recount, which stores one number. The
 * badge and the tap's destination read that stored number, never the providers' count directly. A
 * host object that lives as long as the process hands the state to QML.
 */
#include "app/features/chat/chat_bubble.h"

#include "app/core/async/detached.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/chat_page.h"
#include "app/features/chat/support_chat.h"
#include "app/features/chat/support_unread.h"
#include "app/features/common/page_stack.h"

#include <QQmlEngine>

#include <variant>

namespace kalo::app {

ChatBubbleState::ChatBubbleState(ProviderContainer& providers, PageStack& pages, QObject* parent)
    : TextsModel(providers, parent), providers_(providers), pages_(pages) {
  providers_.listen(authNotifierProvider, this, [this] { recount(); });
  // Watched for as long as the app runs: every invalidation counts afresh.
  providers_.listen(supportUnreadProvider, this, [this] { recount(); });
  recount();
}

std::optional<std::int64_t> ChatBubbleState::account() const {
  const AuthState& state = providers_.read(authNotifierProvider).state();
  if (const auto* signedIn = std::get_if<AuthAuthenticated>(&state)) return signedIn->account().id;
  return std::nullopt;
}

void ChatBubbleState::recount() {
  // The unread count is not even read while nobody is signed in, so a count left from an earlier
  // account cannot show.
  const int count = account() ? providers_.read(supportUnreadProvider).count().value_or(0) : 0;
  if (count == shown_) return;
  shown_ = count;
  emit changed();
}

std::optional<std::int64_t> ChatBubbleState::supportTarget() const {
  const std::optional<std::int64_t> signedIn = account();
  if (!signedIn || count() <= 0) return std::nullopt;
  return signedIn;
}

void ChatBubbleState::tap(QQuickItem* from, const QString& screen, const QString& vpn) {
  // The destination is settled here, at the tap; a recount that comes while the chat opens does
  // not change it.
  if (const std::optional<std::int64_t> support = supportTarget()) {
    runDetached("Opening the support chat",
                [from = QPointer<QQuickItem>(from), account = *support] { return SupportChat::open(from, account); });
    return;
  }
  runDetached("Opening the assistant chat", [pages = QPointer<PageStack>(&pages_), screen, vpn]() -> QCoro::Task<> {
    if (pages) co_await openChatPage(*pages, screen, vpn);
  });
}

QString ChatBubbleState::tooltip() const {
  return app::tr(QStringLiteral("Ассистент KaloZuna"), QStringLiteral("KaloZuna assistant"),
                 QStringLiteral("KaloZuna 助手"));
}

ChatBubbleHost& ChatBubbleHost::instance() {
  static ChatBubbleHost* const host = new ChatBubbleHost(nullptr);  // lives as long as the process
  return *host;
}

ChatBubbleHost* ChatBubbleHost::create(QQmlEngine*, QJSEngine*) {
  // Without this the engine would take ownership of what the factory returns and delete the static
  // host at its shutdown.
  QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
  return &instance();
}

void ChatBubbleHost::setBubble(ChatBubbleState* bubble) {
  if (bubble_ == bubble) return;
  bubble_ = bubble;
  emit bubbleChanged();
}

}  // namespace kalo::app
