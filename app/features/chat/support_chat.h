#pragma once

// The support chat, as a stand-in until the support chat lands here: it
// keeps the name and interface its callers use and shows nothing yet.

#include <QCoroTask>
#include <QQuickItem>

#include <cstdint>
#include <functional>

namespace kalo::app {

// The signed-in user's conversation with the service's support staff.
class SupportChat {
 public:
  // Shows the conversation of `accountId` over the screen `context`,
  // never two pages for the same account, and ends when the page is
  // closed. The stand-in opens no page and ends at once.
  static QCoro::Task<> open(QQuickItem* context, std::int64_t accountId);

  // How `open` shows the page.
  using Opener = std::function<QCoro::Task<>(QQuickItem* context, std::int64_t accountId)>;
  // Makes `opener` the one `open` goes through and returns the one before;
  // an empty one stands for the app's own. For tests, which put the old
  // one back.
  static Opener setOpener(Opener opener);
};

}  // namespace kalo::app
