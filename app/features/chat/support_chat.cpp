#include "app/features/chat/support_chat.h"

#include <utility>

namespace kalo::app {

namespace {

SupportChat::Opener& installedOpener() {
  static SupportChat::Opener opener;
  return opener;
}

}  // namespace

QCoro::Task<> SupportChat::open(QQuickItem* context, std::int64_t accountId) {
  const Opener opener = installedOpener();  // a copy: the opener may be replaced while it runs
  // Without an opener there is no page to show yet.
  if (!opener) co_return;
  QCoro::Task<> opening = opener(context, accountId);
  co_await std::move(opening);
}

SupportChat::Opener SupportChat::setOpener(Opener opener) {
  return std::exchange(installedOpener(), std::move(opener));
}

}  // namespace kalo::app
