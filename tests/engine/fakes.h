#pragma once

#include "engine/clock.h"
#include "engine/core_starter.h"
#include "engine/profile_fetcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kalo::engine::testing {

// A clock that only moves when the test says so. Waits poll it every
// millisecond of real time, so a wait ends soon after the test advances it.
// `advance` moves both readings; `set` moves the wall clock alone, as a
// change of the system time would.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start) : now_(start) {}
  WallTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SteadyTime steadyNow() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime) override {
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  void set(WallTime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    steady_ += d;
  }

 private:
  mutable std::mutex mutex_;
  WallTime now_;
  SteadyTime steady_{std::chrono::hours(1)};
};

// A core whose end and frames the test controls. The loop holds it through
// a handle, so the test may keep it after the loop has let go of it.
class FakeCore {
 public:
  explicit FakeCore(std::function<void()> wake) : wake_(std::move(wake)) {}
  bool ended() const { return ended_.load(); }
  std::optional<ObservedFrame> takeFrame() {
    std::lock_guard lock(mutex_);
    std::optional<ObservedFrame> out = std::move(frame_);
    frame_.reset();
    if (out) {
      ++taken_;
      changed_.notify_all();
    }
    return out;
  }
  // Waits (real time) until the loop has taken `n` frames.
  bool waitForTaken(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return taken_ >= n; });
  }
  void stop() {
    ++stops;
    ended_.store(true);
  }
  // As the core's own threads would: change state, then wake the loop.
  void end() {
    ended_.store(true);
    callWake();
  }
  void push(ObservedFrame frame) {
    {
      std::lock_guard lock(mutex_);
      frame_ = std::move(frame);
    }
    callWake();
  }
  // The loop has let go of this core: as a real core's threads are joined
  // by then, no wake may reach the loop afterwards.
  void detachWake() {
    std::lock_guard lock(wakeMutex_);
    wake_ = nullptr;
  }
  std::atomic<int> stops{0};

 private:
  void callWake() {
    std::lock_guard lock(wakeMutex_);
    if (wake_) wake_();
  }

  std::mutex wakeMutex_;
  std::function<void()> wake_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ObservedFrame> frame_;
  int taken_ = 0;
};

class FakeCoreHandle final : public RunningCore {
 public:
  explicit FakeCoreHandle(std::shared_ptr<FakeCore> core) : core_(std::move(core)) {}
  ~FakeCoreHandle() override { core_->detachWake(); }
  bool ended() const override { return core_->ended(); }
  std::optional<ObservedFrame> takeFrame() override { return core_->takeFrame(); }
  void stop() override { core_->stop(); }

 private:
  std::shared_ptr<FakeCore> core_;
};

// Answers starts from a script: a reason code fails the start (empty reason:
// a failure without one), kHold waits for the start's context to end and
// then fails without a reason, std::nullopt starts a FakeCore.
class ScriptedCores final : public CoreStarter {
 public:
  using Outcome = std::optional<std::string>;  // failure reason, or nullopt for success
  static constexpr const char* kHold = "(hold)";
  explicit ScriptedCores(std::vector<Outcome> script = {}) : script_(std::move(script)) {}

  // Runs on the loop's thread at the beginning of every start, with its
  // index and context.
  void onStart(std::function<void(std::size_t, Context&)> hook) { hook_ = std::move(hook); }

  CoreStart start(Context& ctx, const std::string& configuration, std::function<void()> wake) override {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = started_.size();
    }
    if (hook_) hook_(index, ctx);
    std::unique_lock lock(mutex_);
    started_.push_back(configuration);
    changed_.notify_all();
    Outcome outcome = next_ < script_.size() ? script_[next_++] : Outcome{};
    if (outcome == kHold) {
      while (!ctx.done()) changed_.wait_for(lock, std::chrono::milliseconds(1));
      return CoreStartFailure{};
    }
    if (outcome) return CoreStartFailure{*outcome};
    auto core = std::make_shared<FakeCore>(std::move(wake));
    cores_.push_back(core);
    return std::make_unique<FakeCoreHandle>(core);
  }

  // Waits (real time) until `n` starts have been asked for.
  bool waitForStarts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_.size() >= n; });
  }

  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // The newest core that started, or null.
  std::shared_ptr<FakeCore> latest() const {
    std::lock_guard lock(mutex_);
    return cores_.empty() ? nullptr : cores_.back();
  }
  std::vector<std::shared_ptr<FakeCore>> all() const {
    std::lock_guard lock(mutex_);
    return cores_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> script_;
  std::size_t next_ = 0;
  std::vector<std::string> started_;
  std::vector<std::shared_ptr<FakeCore>> cores_;
  std::function<void(std::size_t, Context&)> hook_;
};

// Answers fetches from a script. A step may hold its answer until the test
// releases it or the fetch context ends (then it fails, as a cancelled
// transfer would).
class ScriptedFetcher final : public ProfileFetcher {
 public:
  struct Step {
    FetchResult result;
    bool hold = false;
  };
  explicit ScriptedFetcher(std::vector<Step> script = {}) : script_(std::move(script)) {}

  FetchResult fetch(Context& ctx, const protocol::ProfileRequest& request) override {
    std::unique_lock lock(mutex_);
    tokens_.push_back(request.token);
    Step step = next_ < script_.size() ? script_[next_++] : Step{FetchFailure{false, "script ended"}};
    ++inFetch_;
    changed_.notify_all();
    while (step.hold && !released_ && !ctx.done()) changed_.wait_for(lock, std::chrono::milliseconds(1));
    --inFetch_;
    if (step.hold && !released_) return FetchFailure{false, "cancelled"};
    released_ = false;
    return step.result;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (real time) until a fetch is under way.
  bool waitForFetch(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return inFetch_ > 0; });
  }
  std::vector<std::string> tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Step> script_;
  std::size_t next_ = 0;
  int inFetch_ = 0;
  bool released_ = false;
  std::vector<std::string> tokens_;
};

}  // namespace kalo::engine::testing
