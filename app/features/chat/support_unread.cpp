#include "app/features/chat/support_unread.h"

#include "app/core/api/app_api_client.h"
#include "app/core/async/detached.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/support_chat.h"

#include <QLoggingCategory>

#include <exception>
#include <utility>
#include <variant>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcUnread, "kalo.chat.unread")

}  // namespace

SupportUnread::SupportUnread() = default;

SupportUnread::SupportUnread(ProviderContainer& providers, Fetch fetch)
    : providers_(&providers), fetch_(std::move(fetch)) {
  if (!fetch_) {
    fetch_ = [&providers](AuthAuthenticated session) {
      return fetchSupportUnread(providers.read(appApiClientProvider), std::move(session));
    };
  }
  providers.listen(authNotifierProvider, this, [this] { follow(); });
  follow();
}

SupportUnread::~SupportUnread() { life_.reset(); }

// A new account or token asks again; the same session keeps its count.
void SupportUnread::follow() {
  const AuthState& state = providers_->read(authNotifierProvider).state();
  const auto* signedIn = std::get_if<AuthAuthenticated>(&state);
  std::optional<AuthAuthenticated> session = signedIn ? std::optional<AuthAuthenticated>(*signedIn) : std::nullopt;
  if (session_ && session && session_->account().id == session->account().id && phase_ != Phase::failed) {
    session_ = std::move(session);
    return;
  }
  session_ = session;
  const int generation = ++generation_;
  if (!session) {
    settle(Phase::ready, 0);
    return;
  }
  settle(Phase::loading, 0);
  runDetached("Counting unread support messages", [this, generation, session, life = std::weak_ptr<int>(life_)] {
    if (life.expired()) return []() -> QCoro::Task<> { co_return; }();
    return fetch(generation, *session);
  });
}

QCoro::Task<> SupportUnread::fetch(int generation, AuthAuthenticated session) {
  const std::weak_ptr<int> life = life_;
  std::optional<int> count;
  try {
    QCoro::Task<int> fetching = fetch_(std::move(session));
    count = co_await std::move(fetching);
  } catch (const std::exception& e) {
    qCInfo(lcUnread) << "the unread support messages could not be counted:" << e.what();
  }
  if (life.expired() || generation != generation_) co_return;
  settle(count ? Phase::ready : Phase::failed, count.value_or(0));
}

void SupportUnread::settle(Phase phase, int count) {
  if (phase == phase_ && count == count_) return;
  phase_ = phase;
  count_ = count;
  emit changed();
}

const Provider<SupportUnread> supportUnreadProvider{
    [](ProviderContainer& container) { return std::make_unique<SupportUnread>(container); }, "supportUnreadProvider"};

}  // namespace kalo::app
