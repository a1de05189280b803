#include "app/core/api/desktop_tunnel_engine.h"

#include "app/core/api/local_port.h"
#include "app/core/async/completion.h"
#include "platform/pipe_io.h"
#include "platform/process_info.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSocketNotifier>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcTunnelEngine, "kalo.api.tunnel.engine")

using namespace std::chrono_literals;

constexpr char kPidFileName[] = "kalo-brio-service-tunnel.pid";
constexpr std::array<std::string_view, 3> kArguments{"run", "-c", "stdin:"};
constexpr int kAttempts = 40;
constexpr auto kAttemptWait = 100ms;
constexpr auto kConnectTimeout = 200ms;
// A process-id file is a few digits; anything longer is not one.
constexpr std::size_t kPidFileLimit = 64;

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void removePidFile() {
  if (std::optional<std::string> file = DesktopTunnelEngine::pidFile()) removeQuietly(*file);
}

void writePidFile(int pid) {
  const std::optional<std::string> file = DesktopTunnelEngine::pidFile();
  if (!file) return;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(*file).parent_path(), ignored);
  QSaveFile out(QString::fromStdString(*file));
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(QByteArray::number(pid));
  out.commit();
}

// The decimal process id that the file holds, white space around it aside.
std::optional<long long> readPid(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(kPidFileLimit + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kPidFileLimit) return std::nullopt;
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
  if (first >= last) return std::nullopt;
  const char* begin = &*first;
  const char* end = begin + (last - first);
  long long value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Reads one output stream of the core and throws it away, until the stream
// ends or its parent (the engine's) goes.
class OutputDrain : public QObject {
 public:
  OutputDrain(platform::Handle stream, QObject* parent)
      : QObject(parent), stream_(std::move(stream)), notifier_(stream_.native(), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, this, [this] {
      if (platform::discardAvailable(stream_) == platform::PipeState::Open) return;
      notifier_.setEnabled(false);
      deleteLater();
    });
  }

 private:
  platform::Handle stream_;
  QSocketNotifier notifier_;  // goes before the stream it watches
};

}  // namespace

std::optional<std::string> DesktopTunnelEngine::installed() {
  const std::optional<std::string> folder = platform::ownExecutableFolder();
  if (!folder) return std::nullopt;
  const std::filesystem::path program = std::filesystem::path(*folder) / "runtime" / "xray";
  std::error_code error;
  if (!std::filesystem::is_regular_file(program, error)) return std::nullopt;
  return program.string();
}

std::optional<std::string> DesktopTunnelEngine::pidFile() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  std::filesystem::path folder;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    folder = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::nullopt;
    folder = std::filesystem::path(home) / ".local" / "share";
  }
  return (folder / kPidFileName).string();
}

DesktopTunnelEngine::DesktopTunnelEngine(std::string program, AppClock& clock)
    : program_(std::move(program)), clock_(clock), drains_(std::make_unique<QObject>()) {}

DesktopTunnelEngine::~DesktopTunnelEngine() {
  // The core keeps running; it is reaped here once it ends, so it does not
  // linger as a zombie of the app.
  platform::reapInBackground(std::exchange(process_, platform::Process()));
  run_.cancel();
}

QCoro::Task<> DesktopTunnelEngine::stop() {
  platform::Process process = std::exchange(process_, platform::Process());
  CancelToken ended = std::exchange(run_, CancelToken());
  if (process.valid()) {
    platform::killChild(process);
    platform::reapInBackground(std::move(process));
    removePidFile();
  }
  // Last: a start in flight resumes here and must find the engine idle.
  ended.cancel();
  co_return;
}

QCoro::Task<bool> DesktopTunnelEngine::start(std::string configuration, std::vector<int> ports) {
  co_await stop();
  co_await endOrphan();
  if (ports.empty() || ports.front() < 1 || ports.front() > 65535) {
    qCWarning(lcTunnelEngine) << "the tunnel core was not started: no valid first port";
    co_return false;
  }

  platform::ChildSpec spec;
  spec.program = program_;
  spec.arguments.assign(kArguments.begin(), kArguments.end());
  spec.environment = platform::ownEnvironment();
  // No working folder: the child starts in the app's own.
  spec.newSession = true;  // apart from the app's terminal and process group
  std::variant<platform::Child, platform::StartFailure> started = platform::startChild(spec);
  if (std::holds_alternative<platform::StartFailure>(started)) {
    qCWarning(lcTunnelEngine) << "the tunnel core could not be started";
    co_return false;
  }
  platform::Child child = std::move(std::get<platform::Child>(started));
  const int pid = child.process.id();
  process_ = std::move(child.process);
  const CancelToken token = run_;
  drain(std::move(child.output));
  drain(std::move(child.errors));

  co_await feed(std::move(child.input), std::move(configuration), token);
  if (token.isCancelled()) co_return false;
  writePidFile(pid);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!co_await clock_.sleep(kAttemptWait, token)) co_return false;
    if (forgetIfEnded()) co_return false;
    const bool connected = co_await acceptsConnection(clock_, ports.front(), kConnectTimeout, token);
    if (token.isCancelled()) co_return false;
    if (connected) co_return true;
  }
  qCWarning(lcTunnelEngine) << "the tunnel core did not accept a connection on port" << ports.front();
  co_await stop();
  co_return false;
}

bool DesktopTunnelEngine::forgetIfEnded() {
  const std::optional<int> status = platform::exitStatusIfEnded(process_);
  if (!status) return false;
  platform::waitForChild(process_);  // it has ended: no wait
  process_ = platform::Process();
  removePidFile();
  qCWarning(lcTunnelEngine) << "the tunnel core ended by itself with status" << *status;
  return true;
}

void DesktopTunnelEngine::drain(platform::Handle stream) {
  // A stream that cannot be read without waiting is closed instead.
  if (!stream || !platform::makeNonBlocking(stream)) return;
  new OutputDrain(std::move(stream), drains_.get());
}

QCoro::Task<> DesktopTunnelEngine::feed(platform::Handle input, std::string configuration, CancelToken token) {
  if (!input || !platform::makeNonBlocking(input)) co_return;
  std::size_t written = 0;
  while (written < configuration.size() && !token.isCancelled()) {
    const std::string_view rest = std::string_view(configuration).substr(written);
    if (platform::writeAvailable(input, rest, written) == platform::PipeState::Ended) break;
    if (written == configuration.size()) break;
    // The pipe is full: wait until the core has read some of it.
    Completion ready;
    QSocketNotifier writable(input.native(), QSocketNotifier::Write);
    // Queued: the wait ends outside the notifier's own signal.
    QObject::connect(
        &writable, &QSocketNotifier::activated, &ready, [&ready] { ready.finish(); }, Qt::QueuedConnection);
    token.whenCancelled(&ready, [&ready] { ready.finish(); });
    co_await ready;
  }
  input.reset();  // the end of the configuration
}

QCoro::Task<> DesktopTunnelEngine::endOrphan() {
  const std::optional<std::string> file = pidFile();
  if (!file) co_return;
  std::error_code error;
  if (!std::filesystem::exists(*file, error)) co_return;
  const std::optional<long long> pid = readPid(*file);
  if (pid && *pid >= 1 && *pid <= std::numeric_limits<int>::max()) {
    const std::optional<platform::HeldProcess> process = platform::HeldProcess::hold(static_cast<int>(*pid));
    if (process && isOurCore(*process)) {
      qCInfo(lcTunnelEngine) << "ending the tunnel core left by an earlier run, process" << *pid;
      process->kill();
    }
  }
  removeQuietly(*file);
}

bool DesktopTunnelEngine::isOurCore(const platform::HeldProcess& process) const {
  const std::optional<platform::ProcessDetails> details = process.details();
  if (!details || !details->sameUser) return false;
  // The program name may be anything; the arguments must be the tunnel's.
  const std::vector<std::string>& arguments = details->arguments;
  if (arguments.size() != kArguments.size() + 1 ||
      !std::equal(kArguments.begin(), kArguments.end(), arguments.begin() + 1)) {
    return false;
  }
  std::error_code error;
  const std::filesystem::path program = std::filesystem::weakly_canonical(program_, error);
  // A core whose program an update replaced is still ours.
  return !error && platform::executableLinkNames(details->executable, program.string());
}

}  // namespace kalo::app
