/*
 * Carries a cancel from its caller to callbacks and suspended coroutines, setting the shared flag
 * before the signal goes out.
 */
#include "app/core/async/cancel_token.h"

#include "app/core/async/completion.h"

namespace kalo::app {

void CancelSource::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  emit cancelled();
}

void CancelToken::whenCancelled(QObject* context, std::function<void()> onCancel) const {
  if (source_->isCancelled()) {
    onCancel();
    return;
  }
  QObject::connect(source_.get(), &CancelSource::cancelled, context, std::move(onCancel), Qt::SingleShotConnection);
}

QCoro::Task<> CancelToken::waitFor(CancelToken token) {
  if (token.isCancelled()) co_return;
  Completion cancelled;
  // The Completion is its own context, so the callback is dropped with the coroutine's frame.
  token.whenCancelled(&cancelled, [&cancelled] { cancelled.finish(); });
  co_await cancelled;
}

}  // namespace kalo::app
