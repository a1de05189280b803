#pragma once

#include "engine/clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kalo::engine {

// Why a context was cancelled, when it was cancelled with a reason.
enum class CancelCause {
  None,
  InvalidTunnelRequest,  // a request line was refused or input could not be read
};

// A cancellation scope shared between the connection loop and the work it
// starts (a fetch, a core start). A context ends when it is cancelled, when
// its parent ends, or when its deadline is reached. Cancellation is pushed
// to subscribers and children; the deadline is read from the clock by
// whoever checks or waits, so nothing has to watch it.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context without deadline.
  static std::shared_ptr<Context> root(Clock& clock);
  // A child that ends with this context, at `deadline`, or when cancelled.
  std::shared_ptr<Context> derive(WallTime deadline = kNever);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The first cancel wins, with its cause; later ones change nothing.
  void cancel(CancelCause cause = CancelCause::None);
  bool cancelled() const;
  CancelCause cause() const;
  WallTime deadline() const { return deadline_; }
  bool deadlineReached() const { return clock_.now() >= deadline_; }
  bool done() const { return cancelled() || deadlineReached(); }
  Clock& clock() const { return clock_; }

  // Waits until the context is done or `timeout` has passed. Returns true
  // when the full time passed with the context still live.
  bool sleepFor(std::chrono::nanoseconds timeout);

  // Runs `callback` once, on the cancelling thread, when the context is
  // cancelled (at once if it already is). The callback must not touch this
  // context's subscriptions. Dropping the handle unsubscribes, waiting for a
  // callback that is running.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class Context;
    Subscription(std::weak_ptr<Context> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void reset();
    std::weak_ptr<Context> owner_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription onCancel(std::function<void()> callback);

 private:
  Context(Clock& clock, WallTime deadline);
  void unsubscribe(std::uint64_t id);

  Clock& clock_;
  const WallTime deadline_;
  std::shared_ptr<Context> parent_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  CancelCause cause_ = CancelCause::None;
  // Held weakly: a child lives as long as the work that uses it.
  std::vector<std::weak_ptr<Context>> children_;

  // Guards the callbacks while they run, so an unsubscribe waits for them.
  std::mutex callbackMutex_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextId_ = 1;
};

}  // namespace kalo::engine
