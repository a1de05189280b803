/*
 * Spreads cancellation down a tree of scopes, while deadlines are fixed at creation and compared
 * with the clock on demand. One mutex guards the cancelled flag, the cause and the child list; a
 * second guards the callbacks. Cancelling sets the flag first, then wakes sleepers, runs callbacks
 * and finally descends into the children. Code that needs both mutexes at once takes the callback
 * one first.
 */
#include "engine/context.h"

#include <algorithm>
#include <utility>

namespace kalo::engine {

std::shared_ptr<Context> Context::root(Clock& clock) { return std::shared_ptr<Context>(new Context(clock, kNever)); }

Context::Context(Clock& clock, WallTime deadline) : clock_(clock), deadline_(deadline) {}

Context::~Context() = default;

std::shared_ptr<Context> Context::derive(WallTime deadline) {
  // The earlier deadline wins: a child asking for 15 s under a parent ending at 10 s gets 10 s.
  std::shared_ptr<Context> child(new Context(clock_, std::min(deadline, deadline_)));
  child->parent_ = shared_from_this();
  std::unique_lock lock(mutex_);
  // A cancelled parent has already emptied its child list, so a child added now would never be
  // reached; it is cancelled here with the parent's cause.
  if (cancelled_) {
    CancelCause cause = cause_;
    lock.unlock();
    child->cancel(cause);
    return child;
  }
  std::erase_if(children_, [](const std::weak_ptr<Context>& c) { return c.expired(); });
  children_.push_back(child);
  return child;
}

void Context::cancel(CancelCause cause) {
  std::vector<std::shared_ptr<Context>> children;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    cause_ = cause;
    for (const auto& weak : children_) {
      if (auto child = weak.lock()) children.push_back(std::move(child));
    }
    children_.clear();
  }
  wake_.notify_all();
  {
    std::lock_guard lock(callbackMutex_);
    for (auto& [id, callback] : callbacks_) callback();
    callbacks_.clear();
  }
  // Children are cancelled with no lock held: dropping the last reference to
  // one here may destroy it.
  for (const auto& child : children) child->cancel(cause);
}

bool Context::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

CancelCause Context::cause() const {
  std::lock_guard lock(mutex_);
  return cause_;
}

bool Context::sleepFor(std::chrono::nanoseconds timeout) {
  const WallTime until = clock_.now() + std::chrono::duration_cast<WallTime::duration>(timeout);
  const WallTime wakeAt = std::min(until, deadline_);
  std::unique_lock lock(mutex_);
  while (!cancelled_ && clock_.now() < wakeAt) clock_.waitUntil(lock, wake_, wakeAt);
  // The clock is read again because a sleep cut short by the deadline must return false.
  return !cancelled_ && clock_.now() < deadline_;
}

Context::Subscription Context::onCancel(std::function<void()> callback) {
  std::unique_lock callbacks(callbackMutex_);
  // Checked under the callback lock: cancel() sets the flag before taking that lock, so a callback
  // either runs here or is in the map when cancel() walks it.
  if (cancelled()) {
    callbacks.unlock();
    callback();
    return {};
  }
  std::uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(callback));
  return Subscription(weak_from_this(), id);
}

void Context::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(callbackMutex_);
  callbacks_.erase(id);
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  // Ids start at 1, so 0 marks an empty or moved-from handle.
  if (id_ == 0) return;
  if (auto owner = owner_.lock()) owner->unsubscribe(id_);
  id_ = 0;
  owner_.reset();
}

}  // namespace kalo::engine
