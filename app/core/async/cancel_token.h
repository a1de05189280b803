#pragma once

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

namespace kalo::app {

// The shared flag behind a CancelToken; emits `cancelled` once.
class CancelSource : public QObject {
  Q_OBJECT
 public:
  bool isCancelled() const { return cancelled_; }
  void cancel();

 signals:
  void cancelled();

 private:
  bool cancelled_ = false;
};

// Asks running work to stop: transfers abort, processes end, waits wake.
// Copies share one flag; cancelling is once and for all.
class CancelToken {
 public:
  CancelToken() : source_(std::make_shared<CancelSource>()) {}
  void cancel() const { source_->cancel(); }
  bool isCancelled() const { return source_->isCancelled(); }
  // Calls `onCancel` when the token is cancelled (at once if it already
  // is), unless `context` has gone by then.
  void whenCancelled(QObject* context, std::function<void()> onCancel) const;
  // Ends when the token is cancelled (at once if it already is). The wait
  // holds its own copy of the token, so the caller's may go.
  QCoro::Task<> wait() const { return waitFor(*this); }
  CancelSource* source() const { return source_.get(); }

 private:
  static QCoro::Task<> waitFor(CancelToken token);
  std::shared_ptr<CancelSource> source_;
};

}  // namespace kalo::app
