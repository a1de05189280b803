#include "engine/core_process.h"

#include "common/protocol/frames.h"
#include "common/text.h"
#include "engine/core_interface.h"
#include "engine/traffic_stream.h"
#include "engine/tun_config.h"
#include "platform/input_stream.h"
#include "platform/network_adapter.h"
#include "platform/output_stream.h"
#include "platform/process.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>

namespace kalo::engine {
namespace {

namespace reason = protocol::reason;

struct ClassifierRow {
  std::string_view reason;
  std::array<std::string_view, 5> phrases;  // empty entries unused
};

// "falied to set interface" is the core's own text, misspelt as the core
// prints it; the correct spelling is matched beside it.
constexpr std::array<ClassifierRow, 9> kClassifier{{
    {reason::kCoreDns, {"resolvectl", "systemd-resolved", "system dns"}},
    {reason::kCoreAddress, {"interface address"}},
    {reason::kCoreRoute, {"system route", "netlink", "routing table", "route add", "add route"}},
    {reason::kCoreOutbound,
     {"outbound interface", "default route not found", "falied to set interface", "failed to set interface"}},
    {reason::kCoreTun, {"/dev/net/tun", "create tun", "tun device", "wintun"}},
    {reason::kCorePort, {"address already in use", "only one usage of each socket address"}},
    {reason::kCoreGeodata, {"geoip.dat", "geosite.dat"}},
    {reason::kCoreDenied, {"permission denied", "operation not permitted", "access is denied"}},
    {reason::kCoreConfig,
     {"failed to load config", "failed to build", "infra/conf", "invalid config", "unknown config"}},
}};

bool contains(const std::string& s, std::string_view phrase) {
  return !phrase.empty() && s.find(phrase) != std::string::npos;
}

// One launched core: its process, the tasks that read its output, and the
// signals the connection loop watches.
class CoreProcess final : public RunningCore {
 public:
  CoreProcess(platform::Child child, std::string configuration, const std::string& revision, std::function<void()> wake,
              Clock& clock, std::chrono::milliseconds stopGrace)
      : child_(std::move(child)),
        wake_(std::move(wake)),
        stopGrace_(stopGrace),
        frames_(wake_),
        stdout_(platform::inputStreamFrom(child_.output)),
        stderr_(platform::inputStreamFrom(child_.errors)) {
    // Only this task touches the child's input.
    feeder_ = std::thread([this, configuration = std::move(configuration)] {
      platform::writeAll(child_.input, configuration);
      child_.closeInput();  // the end of the configuration
    });
    errors_ = std::thread([this] {
      LineWriter writer([this](std::string_view line) { failure_.note(line); });
      char buffer[4096];
      std::size_t got = 0;
      while (stderr_->read(buffer, sizeof buffer, got) == platform::InputStream::Status::Data) {
        writer.write(std::string_view(buffer, got));
      }
    });
    output_ = std::thread([this, revision, &clock] {
      scanTraffic(*stdout_, revision, frames_, {[this](std::string_view line) { failure_.note(line); }}, clock);
      errors_.join();  // a reason printed just before the end must be noted first
      // Seen, not reaped: the core's pid and group id stay taken until the
      // destructor reaps it, after the last signal stop() may send.
      platform::waitForExit(child_.process);
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      ended_.notify_all();
      wake_();
    });
  }

  ~CoreProcess() override {
    stop();
    output_.join();
    feeder_.join();
    platform::waitForChild(child_.process);
    child_.output.reset();
    child_.errors.reset();
  }

  bool ended() const override {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::optional<ObservedFrame> takeFrame() override { return frames_.take(); }

  // Signals go to the core's process group only while the core is unreaped:
  // a group whose leader has been reaped may have no member left, and then
  // its id may already name another process's group. A process descriptor
  // would pin the leader alone, not its group.
  void stop() override {
    if (ended()) return;
    platform::sendConsoleBreak(child_.process);
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, stopGrace_, [&] { return done_; })) {
      platform::killChild(child_.process);
      ended_.wait(lock, [&] { return done_; });
    }
  }

  // Waits until the core ends, `ctx` is cancelled, or `until` passes.
  void waitUntil(Context& ctx, SteadyTime until) {
    Context::Subscription wake = ctx.onCancel([this] {
      { std::lock_guard lock(mutex_); }
      ended_.notify_all();
    });
    Clock& clock = ctx.clock();
    std::unique_lock lock(mutex_);
    while (!done_ && !ctx.cancelled() && clock.steadyNow() < until) {
      clock.waitUntil(lock, ended_, clock.wallDeadline(until));
    }
  }

  std::string failureReason() const { return failure_.reason(); }

 private:
  platform::Child child_;
  std::function<void()> wake_;
  std::chrono::milliseconds stopGrace_;
  FrameSlot frames_;
  CoreFailure failure_;
  std::unique_ptr<platform::InputStream> stdout_;
  std::unique_ptr<platform::InputStream> stderr_;

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;

  std::thread feeder_;
  std::thread errors_;
  std::thread output_;
};

}  // namespace

std::string_view classifyCoreLine(std::string_view line) {
  const std::string s = text::asciiLowerCase(line);
  // (The core's misspelt "falied to set interface" counts as a failure line.)
  if (!contains(s, "failed") && !contains(s, "falied to set interface") && !contains(s, "error") &&
      !contains(s, "panic")) {
    return {};
  }
  for (const ClassifierRow& row : kClassifier) {
    for (std::string_view phrase : row.phrases) {
      if (contains(s, phrase)) return row.reason;
    }
  }
  if (contains(s, "failed to start") || contains(s, "panic")) return reason::kCoreExit;
  return {};
}

void CoreFailure::note(std::string_view line) {
  std::string_view found = classifyCoreLine(line);
  if (found.empty()) return;
  std::lock_guard lock(mutex_);
  if (found == reason::kCoreExit && !reason_.empty()) return;
  reason_ = found;
}

std::string CoreFailure::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void LineWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
    note_(std::string_view(pending_).substr(start, lf - start));
  }
  pending_.erase(0, start);
  if (pending_.size() > 4096) {
    note_(pending_);
    pending_.clear();
  }
}

CoreTimings CoreTimings::standard() {
  return {core_interface::kReadyPollInterval, core_interface::kReadyLimit, core_interface::kStopGrace};
}

CoreLauncher::CoreLauncher() : CoreLauncher(Options{}) {}

CoreLauncher::CoreLauncher(Options options) : options_(std::move(options)) {
  if (!options_.adapterReady) {
    options_.adapterReady = [] {
      return platform::interfaceUpWithAddress(std::string(core_interface::kAdapterName),
                                              std::string(core_interface::kAdapterAddress));
    };
  }
}

CoreStart CoreLauncher::start(Context& ctx, const std::string& configuration, std::function<void()> wake) {
  if (options_.adapterReady()) return CoreStartFailure{std::string(reason::kAdapterBusy)};
  std::optional<std::string> folder = options_.folder ? options_.folder : platform::ownExecutableFolder();
  if (!folder) return CoreStartFailure{};

  platform::ChildSpec spec;
  spec.program = *folder + "/" + std::string(core_interface::kProgramName);
  spec.arguments.assign(core_interface::kArguments.begin(), core_interface::kArguments.end());
  spec.environment = platform::fixedChildEnvironment();
  if (spec.environment.empty()) return CoreStartFailure{std::string(reason::kCoreLaunch)};
  spec.environment.push_back(std::string(core_interface::kAssetFolderVariable) + "=" + *folder);
  spec.environment.push_back(std::string(core_interface::kStatsStreamVariable) + "=" +
                             std::string(core_interface::kStatsStreamOn));
  spec.workingDirectory = *folder;
  spec.newProcessGroup = true;
  std::variant<platform::Child, platform::StartFailure> child = platform::startChild(spec);
  if (const auto* failure = std::get_if<platform::StartFailure>(&child)) {
    if (*failure == platform::StartFailure::Pipes) return CoreStartFailure{};
    return CoreStartFailure{std::string(reason::kCoreLaunch)};
  }

  Clock& clock = ctx.clock();
  auto core =
      std::make_unique<CoreProcess>(std::get<platform::Child>(std::move(child)), configuration,
                                    configRevision(configuration), std::move(wake), clock, options_.timings.stopGrace);
  const SteadyTime limit = clock.steadyNow() + options_.timings.readyLimit;
  SteadyTime nextTick = clock.steadyNow() + options_.timings.poll;
  int readyInARow = 0;
  while (true) {
    core->waitUntil(ctx, std::min(nextTick, limit));
    if (ctx.done()) {
      core->stop();
      return CoreStartFailure{};
    }
    if (core->ended()) {
      std::string why = core->failureReason();
      return CoreStartFailure{why.empty() ? std::string(reason::kCoreExit) : why};
    }
    const SteadyTime now = clock.steadyNow();
    if (now >= limit) {
      core->stop();
      return CoreStartFailure{std::string(reason::kAdapterTimeout)};
    }
    if (now >= nextTick) {
      readyInARow = options_.adapterReady() ? readyInARow + 1 : 0;
      if (readyInARow >= core_interface::kReadyPolls) return std::unique_ptr<RunningCore>(std::move(core));
      // Polls keep their spacing: after a stall the next one is a whole
      // interval away rather than due at once.
      nextTick += options_.timings.poll;
      if (nextTick <= now) nextTick = now + options_.timings.poll;
    }
  }
}

}  // namespace kalo::engine
