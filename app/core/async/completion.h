#pragma once

#include <QObject>

#include <coroutine>
#include <vector>

namespace kalo::app {

// The end of one piece of asynchronous work. A coroutine awaits it with
// `co_await completion` and resumes within `finish`, at once rather than
// through the event loop, so that virtual-time tests see the effect of a
// timer as soon as it fires.
class Completion : public QObject {
  Q_OBJECT
 public:
  bool done() const { return done_; }
  void finish() {
    if (done_) return;
    done_ = true;
    emit finished();
    std::vector<std::coroutine_handle<>> waiting;
    waiting.swap(waiting_);
    for (std::coroutine_handle<> h : waiting) h.resume();
  }

  struct Awaiter {
    Completion& completion;
    bool await_ready() const noexcept { return completion.done_; }
    void await_suspend(std::coroutine_handle<> h) { completion.waiting_.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter operator co_await() { return Awaiter{*this}; }

 signals:
  void finished();

 private:
  bool done_ = false;
  std::vector<std::coroutine_handle<>> waiting_;
};

}  // namespace kalo::app
