// One probe of one route through the proxy core in its probe mode: the core
// gets one request line on its standard input and answers with one JSON list
// of result rows on its standard output.
#include "app/features/android_auto/quality/quality_io.h"

#include "app/core/async/completion.h"
#include "app/core/async/detached.h"
#include "app/core/channel/method_channel.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "common/text.h"
#include "platform/input_stream.h"
#include "platform/pipe_io.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <filesystem>
#include <thread>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcProbe, "kalo.auto.quality.probe")

using namespace std::chrono_literals;

// Far more than a row list of one route needs; beyond it the core's answer
// is taken as malformed and no longer read.
constexpr std::size_t kOutputLimit = std::size_t{1} << 20;

// The core beside the running executable, unless the options name another.
std::optional<std::string> probeProgram(const QualityIoOptions& options) {
  if (options.probeProgram) return options.probeProgram;
  const std::optional<std::string> folder = platform::ownExecutableFolder();
  if (!folder) return std::nullopt;
  return (std::filesystem::path(*folder) / "runtime" / "xray").string();
}

// {"profile", "tags", "adapter", "vpnActive"}, in this order, compact, and
// the line's end.
std::string requestLine(const std::string& profile, const std::string& tag, const QString& adapter, bool vpnActive) {
  const Json request{
      {"profile", profile}, {"tags", Json::array({tag})}, {"adapter", adapter.toStdString()}, {"vpnActive", vpnActive}};
  return encodeJson(request) + "\n";
}

// Resumes the waiters of `completion` from the event loop, outside whatever
// notifier, timer or destructor asks for it.
void finishLater(std::shared_ptr<Completion> completion) {
  QCoreApplication* loop = QCoreApplication::instance();
  if (loop == nullptr) {
    completion->finish();
    return;
  }
  QMetaObject::invokeMethod(
      loop, [completion] { completion->finish(); }, Qt::QueuedConnection);
}

}  // namespace

// The probe process of one probe and what it has said so far. The process
// is killed, unless it has ended, and reaped when the slot goes.
struct QualityIo::ProbeSlot {
  enum class End { running, exited, timedOut, malformed, failed };

  // Held by the waiting probe as well, so that it is resumed, never
  // abandoned, whenever the slot goes.
  std::shared_ptr<Completion> settled = std::make_shared<Completion>();
  End end = End::running;
  bool cancelled = false;
  bool ended = false;  // the exit was seen; the process is not yet reaped
  int exitCode = -1;
  std::string output;

  platform::Process process;
  platform::Handle input;
  platform::Handle outputStream;
  platform::Handle errors;
  std::unique_ptr<platform::InputStream> reader;
  std::string line;
  std::size_t written = 0;
  std::unique_ptr<platform::ExitWatch> watch;
  std::thread watcher;
  // Timers, notifiers and the exit report run in its context: nothing of
  // them is heard once the slot goes. Its notifiers go before the handles.
  QObject context;
  std::unique_ptr<QSocketNotifier> inputReady;
  std::unique_ptr<QSocketNotifier> outputReady;
  std::unique_ptr<QSocketNotifier> errorsReady;

  ProbeSlot() = default;
  ProbeSlot(const ProbeSlot&) = delete;
  ProbeSlot& operator=(const ProbeSlot&) = delete;

  ~ProbeSlot() {
    inputReady.reset();
    outputReady.reset();
    errorsReady.reset();
    if (process.valid()) {
      kill();
      if (watch) watch->interrupt();
      if (watcher.joinable()) watcher.join();
      if (ended) {
        platform::waitForChild(process);  // it has ended: no wait
      } else {
        platform::reapInBackground(std::move(process));
      }
    }
    finishLater(settled);
  }

  void kill() {
    if (process.valid() && !ended) platform::killChild(process);
  }

  void cancel() {
    cancelled = true;
    kill();
  }

  // The first end of the probe wins; the probe hears of it from the event
  // loop.
  void settle(End why) {
    if (end != End::running) return;
    end = why;
    if (inputReady) inputReady->setEnabled(false);
    if (outputReady) outputReady->setEnabled(false);
    if (errorsReady) errorsReady->setEnabled(false);
    finishLater(settled);
  }

  // A fault of the probe's own input or output: the core goes at once.
  void fail(End why) {
    kill();
    settle(why);
  }

  // Starts the core and hands it the request line; false when it could not
  // be started.
  bool start(const std::string& program, std::string request, std::chrono::milliseconds limit) {
    platform::ChildSpec spec;
    spec.program = program;
    spec.arguments = {kProbeArgument};
    // The core reads its own settings (asset folders, say) from the app's
    // environment, as the tunnel core does.
    spec.environment = platform::ownEnvironment();
    spec.newSession = true;  // apart from the app's terminal and process group
    std::variant<platform::Child, platform::StartFailure> started = platform::startChild(spec);
    if (std::holds_alternative<platform::StartFailure>(started)) return false;
    platform::Child child = std::move(std::get<platform::Child>(started));
    process = std::move(child.process);
    input = std::move(child.input);
    outputStream = std::move(child.output);
    errors = std::move(child.errors);

    watch = std::make_unique<platform::ExitWatch>(process);
    watcher = std::thread([this, exit = watch.get()] {
      const std::optional<int> status = exit->wait();
      if (!status) return;  // interrupted: the slot is going
      // Delivered on the event loop's thread, and only while the slot
      // (which joins this thread first) is there.
      QMetaObject::invokeMethod(
          &context, [this, code = *status] { exited(code); }, Qt::QueuedConnection);
    });
    AppClock::instance().singleShot(limit, &context, [this] {
      qCWarning(lcProbe) << "the route probe ran out of time";
      fail(End::timedOut);
    });

    reader = platform::inputStreamFrom(outputStream);
    outputReady = std::make_unique<QSocketNotifier>(outputStream.native(), QSocketNotifier::Read);
    QObject::connect(outputReady.get(), &QSocketNotifier::activated, &context, [this] { readOutput(); });

    // A stream that cannot be read without waiting is closed instead.
    if (errors && platform::makeNonBlocking(errors)) {
      errorsReady = std::make_unique<QSocketNotifier>(errors.native(), QSocketNotifier::Read);
      QObject::connect(errorsReady.get(), &QSocketNotifier::activated, &context, [this] {
        if (platform::discardAvailable(errors) == platform::PipeState::Ended) errorsReady->setEnabled(false);
      });
    } else {
      errors.reset();
    }

    line = std::move(request);
    if (!input || !platform::makeNonBlocking(input)) {
      fail(End::failed);
      return true;
    }
    inputReady = std::make_unique<QSocketNotifier>(input.native(), QSocketNotifier::Write);
    inputReady->setEnabled(false);
    QObject::connect(inputReady.get(), &QSocketNotifier::activated, &context, [this] { writeInput(); });
    writeInput();
    return true;
  }

  // Writes what the pipe takes of the request line; the end of input once
  // all of it is written.
  void writeInput() {
    if (end != End::running || !input) return;
    const std::string_view rest = std::string_view(line).substr(written);
    if (platform::writeAvailable(input, rest, written) == platform::PipeState::Ended) {
      qCWarning(lcProbe) << "the route probe's request could not be written";
      fail(End::failed);
      return;
    }
    if (written < line.size()) {
      inputReady->setEnabled(true);  // the pipe is full: on when the core has read some
      return;
    }
    inputReady->setEnabled(false);
    input.reset();
  }

  // Reads one chunk of what the core printed. False once nothing more is
  // to be read now: the pipe is empty, it has ended, or the output is no
  // longer wanted.
  bool readOutput() {
    if (end != End::running || !reader) return false;
    char buffer[65536];
    std::size_t got = 0;
    // The notifier has seen bytes or the end; the bound only keeps a wake-up
    // without either from holding the event loop.
    switch (reader->readWithin(buffer, sizeof buffer, got, 1ms)) {
      case platform::InputStream::Status::Data:
        output.append(buffer, got);
        if (output.size() > kOutputLimit) {
          qCWarning(lcProbe) << "the route probe printed more than" << kOutputLimit << "bytes";
          fail(End::malformed);
          return false;
        }
        return true;
      case platform::InputStream::Status::TimedOut: return false;
      case platform::InputStream::Status::End: outputReady->setEnabled(false); return false;
      case platform::InputStream::Status::Failed:
      case platform::InputStream::Status::Interrupted:
        qCWarning(lcProbe) << "the route probe's output could not be read";
        fail(End::failed);
        return false;
    }
    return false;
  }

  // The core has ended: what it wrote before is all in the pipe.
  void exited(int code) {
    ended = true;
    exitCode = code;
    if (end != End::running) return;
    if (outputReady && outputReady->isEnabled()) {
      while (readOutput()) {
      }
    }
    settle(End::exited);
  }

  // The answer: the objects of the list that the core printed, when it
  // ended by itself with code 0 and printed UTF-8 JSON.
  std::vector<Json> rows() const {
    std::vector<Json> found;
    if (cancelled || end != End::exited) return found;
    if (exitCode != 0) {
      qCWarning(lcProbe) << "the route probe ended with code" << exitCode;
      return found;
    }
    if (!text::isValidUtf8(output)) {
      qCWarning(lcProbe) << "the route probe printed text that is not UTF-8";
      return found;
    }
    const std::optional<Json> answer = decodeJson(output);
    if (!answer || !answer->is_array()) {
      qCWarning(lcProbe) << "the route probe printed no JSON list";
      return found;
    }
    for (const Json& row : *answer) {
      if (row.is_object()) found.push_back(row);
    }
    return found;
  }
};

QCoro::Task<std::vector<Json>> QualityIo::probeCandidate(std::string profile, std::string tag, bool vpnActive) {
  cancelled_ = false;
  // A probe still running on this instance ends here, with no rows.
  probe_ = std::make_shared<ProbeSlot>();
  // Gone once this instance is, or once a later probe took the slot: from
  // then on nothing of `this` is touched.
  const std::weak_ptr<ProbeSlot> life = probe_;
  const auto endProbe = [this](const std::shared_ptr<ProbeSlot>& slot) {
    if (probe_ == slot) probe_.reset();
  };
  try {
    QCoro::Task<QualityLink> reading = containerLink();
    const QualityLink link = co_await std::move(reading);
    std::shared_ptr<ProbeSlot> slot = life.lock();
    if (!slot) co_return std::vector<Json>{};
    if (cancelled_ || !link.ok || !link.name || link.name->isEmpty()) {
      endProbe(slot);
      co_return std::vector<Json>{};
    }
    const std::optional<std::string> program = probeProgram(options_);
    if (!program || !slot->start(*program, requestLine(profile, tag, *link.name, vpnActive), options_.probeLimit)) {
      qCWarning(lcProbe) << "the route probe could not be started";
      endProbe(slot);
      co_return std::vector<Json>{};
    }
    // Started at once here; a cancel that came first ends it all the same.
    if (cancelled_) {
      endProbe(slot);
      co_return std::vector<Json>{};
    }
    const std::shared_ptr<Completion> settled = slot->settled;
    slot.reset();  // the wait holds no slot: one that goes ends the probe
    co_await *settled;
    slot = life.lock();
    if (!slot) co_return std::vector<Json>{};
    std::vector<Json> rows = slot->rows();
    endProbe(slot);
    co_return rows;
  } catch (...) {
    if (const std::shared_ptr<ProbeSlot> slot = life.lock()) endProbe(slot);
    throw;
  }
}

void QualityIo::cancelProbes() {
  cancelled_ = true;
  if (probe_) probe_->cancel();
  runDetached("cancelProbes", []() -> QCoro::Task<> {
    const MethodChannel channel(QString::fromLatin1(AutoVpn::kChannel));
    try {
      QCoro::Task<QVariant> invoking = channel.invokeMethod(QStringLiteral("cancelProbes"));
      co_await std::move(invoking);
    } catch (const MissingPluginException&) {
    } catch (const PlatformException&) {
    }
  });
}

}  // namespace kalo::app
