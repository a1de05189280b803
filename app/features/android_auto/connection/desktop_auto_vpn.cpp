#include "app/features/android_auto/connection/desktop_auto_vpn.h"

#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/request_line.h"
#include "common/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include <utility>

namespace kalo::app {

namespace {

std::exception_ptr stateError(const char* message) { return std::make_exception_ptr(AutoVpnStateError(message)); }

std::exception_ptr platformError(const QString& code) { return std::make_exception_ptr(PlatformException(code)); }

// The engine's reason codes: a lower-case letter, then 1 to 23 of lower-case
// letters and underscores, and nothing else.
bool isEngineReason(const std::string& reason) {
  static const QRegularExpression shape(QStringLiteral("^[a-z][a-z_]{1,23}\\z"));
  return shape.match(QString::fromStdString(reason)).hasMatch();
}

bool isUtf8(const QByteArray& bytes) {
  return text::isValidUtf8(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// The broker processes let go of, each until it has exited and gone.
QObject& releasedProcesses() {
  static QObject* const holder = new QObject;  // for the life of the process
  return *holder;
}

// A broker's process goes when it has exited: a process object destroyed
// while its process runs would kill it.
void releaseProcess(QProcess* process) {
  process->setParent(&releasedProcesses());
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
  } else {
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  }
}

}  // namespace

qsizetype DesktopAutoVpn::releasedProcessCount() { return releasedProcesses().children().size(); }

DesktopAutoVpn::DesktopAutoVpn(TokenReader token, AppClock& clock, ProcessStarter startProcess)
    : token_(std::move(token)), clock_(clock), startProcess_(std::move(startProcess)) {}

DesktopAutoVpn::~DesktopAutoVpn() {
  // Coroutines of this controller that resume later touch nothing of it.
  life_.reset();
  // End of input ends the chain; nothing here waits for it.
  if (broker_) broker_->process->closeWriteChannel();
  complete(std::make_exception_ptr(AutoVpnCancelled()));
  // A statistics read still waiting ends with nothing, from the event loop
  // (or the passes of finishCancelledWork), after this controller is gone.
  if (std::shared_ptr<Completion> waiter = std::exchange(statsWaiter_, nullptr)) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [waiter] { waiter->finish(); }, Qt::QueuedConnection);
  }
}

QCoro::Task<std::unique_ptr<QProcess>> DesktopAutoVpn::startInstalled() {
  return startBroker(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("runtime/kalo-tunnel")));
}

QCoro::Task<std::unique_ptr<QProcess>> DesktopAutoVpn::startBroker(QString program) {
  auto process = std::make_unique<QProcess>();
  process->setProgram(program);
  process->setArguments({});
  // Started, or failed to start: whichever the process tells first, heard
  // from the event loop, outside the process's own signal.
  Completion ready;
  bool failed = false;
  QObject::connect(
      process.get(), &QProcess::started, &ready, [&ready] { ready.finish(); }, Qt::QueuedConnection);
  QObject::connect(
      process.get(), &QProcess::errorOccurred, &ready,
      [&ready, &failed](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        failed = true;
        ready.finish();
      },
      Qt::QueuedConnection);
  process->start();
  co_await ready;
  if (failed) {
    const std::string why = process->errorString().toStdString();
    process.release()->deleteLater();
    throw BrokerStartError("The tunnel could not be started: " + why);
  }
  co_return process;
}

QCoro::Task<bool> DesktopAutoVpn::start(AutoProfile profile, bool onlyIfConnected) {
  // One start at a time: while another awaits its reply (a refresh, say),
  // this one is not sent, and says so.
  if ((onlyIfConnected && status_ != AutoStatus::connected) || pending_ || status_ == AutoStatus::connecting ||
      status_ == AutoStatus::disconnecting) {
    co_return false;
  }
  const bool changed =
      !current_ || profile.preferredRoute() != current_->preferredRoute() || profile.profile() != current_->profile();
  if (status_ == AutoStatus::connected && !changed && profile.expiresAt() == current_->expiresAt()) co_return true;

  const std::weak_ptr<int> life = life_;
  const std::uint64_t generation = generation_;
  const bool wasConnected = status_ == AutoStatus::connected;
  if (!wasConnected) {
    status_ = AutoStatus::connecting;
    clearStats();
  }

  std::exception_ptr failure;
  try {
    if (!broker_) {
      std::unique_ptr<QProcess> process = co_await startProcess_();
      if (life.expired() || generation_ != generation) {  // the controller went, or a stop came, while it started
        process->closeWriteChannel();
        releaseProcess(process.release());
        co_return false;
      }
      auto broker = std::shared_ptr<Broker>(new Broker, [](Broker* b) {
        if (b->process) releaseProcess(b->process.release());
        delete b;
      });
      broker->process = std::move(process);
      broker_ = broker;
      attach(broker, generation);
    }
    const QString token = token_();

    auto pending = std::make_shared<Pending>();
    pending_ = pending;
    // The engine reads the line's hints as of its arrival, and the running
    // line's as of its own: the same text sent again (a refresh) restarts the
    // core once a hint in it has run out.
    const std::int64_t sentAt = clock_.nowMs() / 1000;
    const std::optional<std::string> key = profile.runtimeKey(sentAt);
    const std::optional<std::string> runningKey = current_ ? current_->runtimeKey(currentSentAt_) : std::nullopt;
    const bool sameCore = changed ? key && key == runningKey : !key || key == runningKey;
    clearOnConnected_ = wasConnected && !sameCore;
    const std::string line = autoRequestLine(token, profile);
    if (broker_->process->write(line.data(), static_cast<qint64>(line.size())) != static_cast<qint64>(line.size())) {
      throw AutoVpnStateError("The tunnel request could not be written");
    }
    const bool replied = co_await waitAtMost(pending->done, kReplyLimit);
    if (life.expired())
      std::rethrow_exception(pending->error ? pending->error : std::make_exception_ptr(AutoVpnCancelled()));
    if (!replied) throw AutoVpnTimeout();
    if (pending->error) std::rethrow_exception(pending->error);
    if (generation_ == generation && status_ == AutoStatus::connected) {
      current_ = std::move(profile);
      currentSentAt_ = sentAt;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  if (life.expired()) std::rethrow_exception(failure);
  if (generation_ == generation && (pending_ || !wasConnected || status_ != AutoStatus::connected)) co_await stop();
  std::rethrow_exception(failure);
}

void DesktopAutoVpn::attach(std::shared_ptr<Broker> broker, std::uint64_t generation) {
  QProcess* process = broker->process.get();
  std::weak_ptr<Broker> weak = broker;
  QObject::connect(process, &QProcess::readyReadStandardError, &context_,
                   [process] { (void)process->readAllStandardError(); });
  QObject::connect(process, &QProcess::readyReadStandardOutput, &context_, [this, weak, generation] {
    if (std::shared_ptr<Broker> b = weak.lock()) readOutput(b, generation, false);
  });
  QObject::connect(process, &QProcess::finished, &context_,
                   [this, weak, generation](int exitCode, QProcess::ExitStatus exitStatus) {
                     std::shared_ptr<Broker> b = weak.lock();
                     if (!b) return;
                     readOutput(b, generation, true);  // lines written before the exit come first
                     handleExit(b, generation, exitStatus == QProcess::NormalExit ? exitCode : -1);
                   });
}

void DesktopAutoVpn::readOutput(const std::shared_ptr<Broker>& broker, std::uint64_t generation, bool atExit) {
  broker->buffer += broker->process->readAllStandardOutput();
  QByteArray& buffer = broker->buffer;
  qsizetype start = 0;
  for (;;) {
    // A line ends at LF, CR LF or a lone CR. A CR ends its line at once; an
    // LF right after it, even in the next chunk, belongs to it.
    if (broker->afterCr && start < buffer.size()) {
      if (buffer[start] == '\n') ++start;
      broker->afterCr = false;
    }
    qsizetype end = start;
    while (end < buffer.size() && buffer[end] != '\n' && buffer[end] != '\r') ++end;
    if (end == buffer.size() && (!atExit || start == buffer.size())) break;
    const QByteArray line = buffer.mid(start, end - start);
    broker->afterCr = end < buffer.size() && buffer[end] == '\r';
    start = end < buffer.size() ? end + 1 : end;
    if (!isUtf8(line)) {
      // An error of the stream: the start in flight hears of it; the lines
      // after it are read on.
      if (broker_ == broker) complete(stateError("Tunnel response unavailable"));
      continue;
    }
    if (generation_ == generation && broker_ == broker) handleLine(line);
  }
  buffer.remove(0, start);
}

void DesktopAutoVpn::handleLine(const QByteArray& line) {
  std::optional<Json> frame = decodeJson(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
  if (!frame || !frame->is_object()) {
    complete(stateError("Invalid tunnel response"));
    return;
  }
  const std::optional<std::string> state = textMember(*frame, "state");
  if (state == "traffic") {
    const Json* stats = member(*frame, "stats");
    if (stats == nullptr || !stats->is_object()) return;
    stats_ = *stats;
    statsSince_ = clock_.monotonicMs();
    notifyStats();
  } else if (state == "connected") {
    if (clearOnConnected_) clearStats();
    clearOnConnected_ = false;
    status_ = AutoStatus::connected;
    complete();
  } else if (state == "disconnected") {
    clearStats();
    broker_.reset();  // neither closed nor killed: it ends by itself
    current_.reset();
    status_ = AutoStatus::disconnected;
    complete(stateError("Tunnel stopped"));
  } else if (state == "error") {
    clearOnConnected_ = false;
    clearStats();
    const std::optional<std::string> reason = textMember(*frame, "reason");
    if (reason && isEngineReason(*reason)) {
      complete(platformError(QStringLiteral("engine_") + QString::fromStdString(*reason)));
    } else {
      complete(stateError("Tunnel request failed"));
    }
  }
}

void DesktopAutoVpn::handleExit(const std::shared_ptr<Broker>& broker, std::uint64_t generation, int exitCode) {
  if (generation_ != generation || broker_ != broker) return;
  clearStats();
  broker_.reset();
  current_.reset();
  status_ = AutoStatus::disconnected;
  complete(platformError(exitCode == 126 || exitCode == 127 ? QStringLiteral("permission") : QStringLiteral("tunnel")));
}

QCoro::Task<> DesktopAutoVpn::stop() {
  // Every change of state comes before anything is woken: a caller that a
  // settled start or a woken statistics wait resumes sees the stop already.
  ++generation_;
  std::shared_ptr<Broker> broker = std::exchange(broker_, nullptr);
  current_.reset();
  std::shared_ptr<Completion> ending = ending_;
  if (broker) {
    ending = std::make_shared<Completion>();
    ending_ = ending;
  }
  status_ = broker || (ending && !ending->done()) ? AutoStatus::disconnecting : AutoStatus::disconnected;
  clearStats();
  complete(std::make_exception_ptr(AutoVpnCancelled()));

  const std::weak_ptr<int> life = life_;
  if (!broker) {
    // A stop already waits for its broker: this one waits for the same end,
    // so no new chain starts beside the ending one.
    if (ending && !ending->done()) co_await *ending;
    if (!life.expired() && !broker_) status_ = AutoStatus::disconnected;
    co_return;
  }

  QProcess* process = broker->process.get();
  auto exited = std::make_shared<Completion>();
  QObject::connect(process, &QProcess::finished, &context_, [exited] { exited->finish(); });
  process->closeWriteChannel();
  if (process->state() != QProcess::NotRunning && !co_await waitAtMost(*exited, kExitLimit)) process->kill();
  if (life.expired()) co_return;
  if (ending_ == ending) ending_.reset();
  ending->finish();
  if (!broker_) status_ = AutoStatus::disconnected;
}

QCoro::Task<std::optional<Json>> DesktopAutoVpn::connectionStats() {
  if (status_ != AutoStatus::connected) co_return std::nullopt;
  const std::uint64_t generation = generation_;
  if (!stats_ || statsAgeMs() >= kStatsFreshMs) {
    if (!statsWaiter_) statsWaiter_ = std::make_shared<Completion>();
    std::shared_ptr<Completion> waiter = statsWaiter_;
    const std::weak_ptr<int> life = life_;
    if (!co_await waitAtMost(*waiter, kStatsWait) || life.expired()) co_return std::nullopt;
  }
  if (generation_ != generation || status_ != AutoStatus::connected || !stats_ || statsAgeMs() >= kStatsFreshMs) {
    co_return std::nullopt;
  }
  std::optional<Json> stats = std::exchange(stats_, std::nullopt);
  co_return stats;
}

void DesktopAutoVpn::clearStats() {
  stats_.reset();
  if (statsSince_) statsAgeStopped_ = clock_.monotonicMs() - *std::exchange(statsSince_, std::nullopt);
  notifyStats();
}

void DesktopAutoVpn::notifyStats() {
  if (std::shared_ptr<Completion> waiter = std::exchange(statsWaiter_, nullptr)) waiter->finish();
}

void DesktopAutoVpn::complete(std::exception_ptr error) {
  std::shared_ptr<Pending> pending = std::exchange(pending_, nullptr);
  if (!pending || pending->settled) return;
  pending->settled = true;
  pending->error = std::move(error);
  pending->done.finish();
}

std::int64_t DesktopAutoVpn::statsAgeMs() const {
  return statsSince_ ? clock_.monotonicMs() - *statsSince_ : statsAgeStopped_;
}

QCoro::Task<bool> DesktopAutoVpn::waitAtMost(Completion& completion, std::chrono::milliseconds limit) {
  if (completion.done()) co_return true;
  auto wake = std::make_shared<Completion>();
  auto timedOut = std::make_shared<bool>(false);
  QObject::connect(&completion, &Completion::finished, wake.get(), [wake] { wake->finish(); });
  // The timer goes with the controller: a wait of a controller that is gone
  // never resumes.
  clock_.singleShot(limit, &context_, [wake, timedOut] {
    *timedOut = true;
    wake->finish();
  });
  co_await *wake;
  co_return !*timedOut;
}

}  // namespace kalo::app
