#include "app/features/chat/support_chat.h"

#include <utility>

namespace kalo::app {

namespace {

SupportChat::Opener& installedOpener() {
  static SupportChat::Opener opener;
  return opener;
}

// Stands in for the page until the support chat lands: nothing to show.
QCoro::Task<> openNothing(QQuickItem*, std::int64_t) { co_return; }

}  // namespace

QCoro::Task<> SupportChat::open(QQuickItem* context, std::int64_t accountId) {
  const Opener opener = installedOpener();  // a copy: the opener may be replaced while it runs
  QCoro::Task<> opening = opener ? opener(context, accountId) : openNothing(context, accountId);
  co_await std::move(opening);
}

SupportChat::Opener SupportChat::setOpener(Opener opener) {
  return std::exchange(installedOpener(), std::move(opener));
}

}  // namespace kalo::app
