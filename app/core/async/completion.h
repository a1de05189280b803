#pragma once

#include <QObject>

#include <coroutine>
#include <stdexcept>
#include <vector>

namespace kalo::app {

// What a waiter of a Completion gets when the completion goes away before
// it finished: the work it waited for will never end.
class CompletionAbandoned : public std::runtime_error {
 public:
  CompletionAbandoned() : std::runtime_error("the awaited work was abandoned before it finished") {}
};

// The end of one piece of asynchronous work. A coroutine awaits it with
// `co_await completion` and resumes within `finish`, at once rather than
// through the event loop, so that virtual-time tests see the effect of a
// timer as soon as it fires. Destroyed unfinished, it resumes its waiters
// with CompletionAbandoned rather than leaving them suspended for good.
class Completion : public QObject {
  Q_OBJECT

 public:
  struct Awaiter;

  Completion() = default;
  ~Completion() override { release(true); }

  bool done() const { return done_; }
  void finish() {
    if (done_) return;
    done_ = true;
    emit finished();
    release(false);
  }

  struct Awaiter {
    Completion& completion;
    bool abandoned = false;
    std::coroutine_handle<> handle{};
    bool await_ready() const noexcept { return completion.done_; }
    void await_suspend(std::coroutine_handle<> h) {
      handle = h;
      completion.waiting_.push_back(this);
    }
    void await_resume() const {
      if (abandoned) throw CompletionAbandoned();
    }
  };
  Awaiter operator co_await() { return Awaiter{*this}; }

 signals:
  void finished();

 private:
  // Resumes every waiter; a waiter may destroy this completion's owner,
  // so nothing of `this` is touched once the first one runs.
  void release(bool abandoned) {
    std::vector<Awaiter*> waiting;
    waiting.swap(waiting_);
    for (Awaiter* awaiter : waiting) awaiter->abandoned = abandoned;
    for (Awaiter* awaiter : waiting) awaiter->handle.resume();
  }

  bool done_ = false;
  std::vector<Awaiter*> waiting_;
};

}  // namespace kalo::app
