#include "engine/connection_loop.h"

#include "common/protocol/frames.h"
#include "engine/request_reader.h"
#include "engine/runtime_config.h"
#include "engine/tun_config.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kalo::engine {
namespace {

namespace reason = protocol::reason;
namespace state = protocol::state;

// The owner of the connection: the running core, the current configuration,
// its expiry and revision. Other threads only hand it requests and wake it.
class ConnectionLoop {
 public:
  ConnectionLoop(const std::shared_ptr<Context>& root, FrameWriter& output, ProfileFetcher& fetcher, CoreStarter& cores)
      : connection_(root->derive()), clock_(root->clock()), output_(output), fetcher_(fetcher), cores_(cores) {}

  void run(platform::InputStream& input);

 private:
  enum class Event { ContextEnded, Expired, CoreEnded, Request, Frame };

  // Called by the reader: the newest request replaces one not taken yet.
  void deliver(protocol::ProfileRequest request);
  // Called from any thread when something the loop watches may have changed.
  void wake();
  // Blocks until an event is ready; when several are, the connection's end
  // comes first, then the expiry, the core's end, a request and a frame.
  Event waitForEvent(std::optional<protocol::ProfileRequest>& request, std::optional<ObservedFrame>& frame);

  // Each handler returns false when the connection must end.
  bool handleRequest(const protocol::ProfileRequest& request);
  void forwardFrame(ObservedFrame observed);
  void setCore(std::unique_ptr<RunningCore> core);
  bool expiryReached() const { return expiry_ && clock_.now() >= *expiry_; }
  std::function<void()> waker() {
    return [this] { wake(); };
  }
  void stopCore();
  void finishConnection();

  std::shared_ptr<Context> connection_;
  Clock& clock_;
  FrameWriter& output_;
  ProfileFetcher& fetcher_;
  CoreStarter& cores_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<protocol::ProfileRequest> slot_;

  // Owned by the loop thread alone; read under mutex_ by waitForEvent only
  // because that is where the loop waits.
  std::unique_ptr<RunningCore> core_;
  std::string configuration_;
  std::optional<WallTime> expiry_;
  std::string revision_;
};

void ConnectionLoop::deliver(protocol::ProfileRequest request) {
  {
    std::lock_guard lock(mutex_);
    slot_ = std::move(request);
  }
  changed_.notify_all();
}

void ConnectionLoop::wake() {
  // Taking the mutex orders this wake after the loop's last check, so the
  // notification cannot fall between its check and its wait.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

ConnectionLoop::Event ConnectionLoop::waitForEvent(std::optional<protocol::ProfileRequest>& request,
                                                   std::optional<ObservedFrame>& frame) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (connection_->cancelled()) return Event::ContextEnded;
    if (expiryReached()) return Event::Expired;
    if (core_ && core_->ended()) return Event::CoreEnded;
    if (slot_) {
      request = std::move(slot_);
      slot_.reset();
      return Event::Request;
    }
    if (core_ && (frame = core_->takeFrame())) return Event::Frame;
    clock_.waitUntil(lock, changed_, expiry_.value_or(kNever));
  }
}

void ConnectionLoop::run(platform::InputStream& input) {
  std::thread reader([this, &input] {
    readRequests(*connection_, input, [this](protocol::ProfileRequest r) { deliver(std::move(r)); });
  });
  Context::Subscription ended = connection_->onCancel(waker());

  bool live = true;
  while (live) {
    std::optional<protocol::ProfileRequest> request;
    std::optional<ObservedFrame> frame;
    switch (waitForEvent(request, frame)) {
      case Event::ContextEnded:
      case Event::Expired: live = false; break;
      case Event::CoreEnded:
        output_.writeErrorFrame(reason::kCoreStopped);
        live = false;
        break;
      case Event::Request: live = handleRequest(*request); break;
      case Event::Frame: forwardFrame(std::move(*frame)); break;
    }
  }
  finishConnection();
  connection_->cancel();
  reader.join();
}

bool ConnectionLoop::handleRequest(const protocol::ProfileRequest& request) {
  // The fetch also ends when the running configuration expires.
  FetchResult fetched = fetcher_.fetch(*connection_->derive(expiry_.value_or(kNever)), request);
  if (connection_->cancelled() || expiryReached()) return false;

  if (auto* failure = std::get_if<FetchFailure>(&fetched)) {
    output_.writeErrorFrame(reason::kProfile);
    return core_ && !failure->accessDenied;
  }
  FetchedProfile& profile = std::get<FetchedProfile>(fetched);
  if (profile.expiry && clock_.now() >= *profile.expiry) {
    output_.writeErrorFrame(reason::kExpired);
    return false;
  }

  // A core that ended during the fetch still takes the configuration here;
  // its end is the next event the loop handles.
  const bool change = !core_ || !sameRuntimeConfig(configuration_, profile.configuration);
  if (change) {
    stopCore();
    CoreStart started =
        cores_.start(*connection_->derive(profile.expiry.value_or(kNever)), profile.configuration, waker());
    if (auto* failure = std::get_if<CoreStartFailure>(&started)) {
      output_.writeErrorFrame(failure->reason.empty() ? reason::kCoreStart : failure->reason);
      if (configuration_.empty() || connection_->cancelled() || expiryReached()) return false;
      // Go back to the configuration that ran before; its revision and
      // expiry stay, and the error frame alone tells of the failed change.
      CoreStart recovered = cores_.start(*connection_->derive(expiry_.value_or(kNever)), configuration_, waker());
      if (!std::holds_alternative<std::unique_ptr<RunningCore>>(recovered)) return false;
      setCore(std::move(std::get<std::unique_ptr<RunningCore>>(recovered)));
      return true;
    }
    setCore(std::move(std::get<std::unique_ptr<RunningCore>>(started)));
  }

  configuration_ = std::move(profile.configuration);
  expiry_ = profile.expiry;
  revision_ = configRevision(configuration_);
  output_.writeStateFrame(state::kConnected);
  return true;
}

void ConnectionLoop::forwardFrame(ObservedFrame observed) {
  if (clock_.steadyNow() - observed.observedAt >= kFrameFreshness) return;
  protocol::TrafficFrame& frame = observed.frame;
  // A request replaced the configuration without restarting the core: the
  // core's per-route detail belongs to the old route set.
  if (frame.routeRevision != revision_) {
    frame.routeRevision = revision_;
    frame.clearNativeBlock();
    frame.loadEvents.clear();
  }
  output_.writeTrafficFrame(frame);
}

// The core pointer is the loop thread's alone, so it changes without the
// lock; a core's destructor waits for its output task, which wakes the loop
// through that lock, so a core must never be destroyed while it is held.
void ConnectionLoop::setCore(std::unique_ptr<RunningCore> core) { core_ = std::move(core); }

void ConnectionLoop::stopCore() {
  if (!core_) return;
  core_->stop();
  core_.reset();
}

void ConnectionLoop::finishConnection() {
  expiry_.reset();
  stopCore();
  if (connection_->cause() == CancelCause::InvalidTunnelRequest) output_.writeErrorFrame(reason::kRequest);
  output_.writeStateFrame(state::kDisconnected);
}

}  // namespace

void runWithFetcher(const std::shared_ptr<Context>& root, platform::InputStream& input, FrameWriter& output,
                    ProfileFetcher& fetcher, CoreStarter& cores) {
  ConnectionLoop(root, output, fetcher, cores).run(input);
}

}  // namespace kalo::engine
