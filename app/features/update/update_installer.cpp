/*
 * Starts the platform's installer for a downloaded release and turns its exit code into an
 * InstallResult. Both install methods take the same path: isVerifiedRelease checks the file,
 * arguments builds the command line, and start runs it through the ProcessRunner and passes the
 * code to answerOf. The app's end is armed there after exit code 0 alone, so a refused prompt or a
 * failure leaves the app running. The steps are coroutines on the event loop, so the window keeps
 * working while the file is digested and the program runs. The providers at the end wire up the
 * Linux installer with the desktop runner.
 */
#include "app/features/update/update_installer.h"

#include "app/core/lifecycle.h"
#include "app/core/time/app_clock.h"
#include "common/crypto/sha256.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcInstall, "kalo.update.install")

// The quotes PowerShell ends a single-quoted string at: the apostrophe and
// the four typographic single quotes it takes for one.
constexpr std::array<char16_t, 5> kSingleQuotes{u'\u0027', u'\u2018', u'\u2019', u'\u201A', u'\u201B'};

constexpr int kStartLimitMs = 5000;
// How much of a file is read and digested between two turns of the event loop.
constexpr std::size_t kDigestPiece = 4 << 20;

class DesktopProcessRunner final : public ProcessRunner {
 public:
  QCoro::Task<int> run(QString program, QStringList arguments) override {
    QProcess process;
    // Merging sends standard error to the same null device as standard output, so no pipe can fill
    // up and stall the program.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());  // read by nobody
    // A start succeeds or fails at once (fork and exec), so its wait holds
    // the event loop no longer than that.
    process.start(program, arguments);
    if (!process.waitForStarted(kStartLimitMs)) {
      throw ProcessStartFailure(program.toStdString() +
                                " could not be started: " + process.errorString().toStdString());
    }
    // A process that has already ended will not emit finished again, and waiting for it then would
    // never return.
    if (process.state() != QProcess::NotRunning) co_await qCoro(&process, &QProcess::finished);
    // After a crash exitCode means nothing. The -1 equals neither 0 nor a cancel code, so answerOf
    // makes it a failure.
    if (process.exitStatus() != QProcess::NormalExit) co_return -1;
    co_return process.exitCode();
  }
};

void quitApp() {
  if (ExitRequests* exits = ExitRequests::current()) {
    exits->request();
  } else {
    QCoreApplication::exit(0);
  }
}

// Answers the exit code of an installer's start, and arms the app's end
// after a start.
InstallResult answerOf(int code, int cancelled, std::chrono::milliseconds quitDelay, AppClock& clock,
                       const std::function<void()>& quit) {
  // The cancel code is itself non-zero, so it must be tested before the general failure. With
  // pkexec's 126 as `cancelled`, 126 gives cancelled, 100 gives failed and 0 gives started.
  if (code == cancelled) return InstallResult::cancelled;
  if (code != 0) return InstallResult::failed;
  clock.singleShot(quitDelay, QCoreApplication::instance(), quit);
  return InstallResult::started;
}

// Takes `runner` and `clock` by reference across its suspension, so both must outlive the run. A
// start failure becomes InstallResult::failed here; other exceptions reach the caller.
QCoro::Task<InstallResult> start(ProcessRunner& runner, QString program, QStringList arguments, int cancelled,
                                 std::chrono::milliseconds quitDelay, AppClock& clock, std::function<void()> quit) {
  int code = 0;
  try {
    QCoro::Task<int> running = runner.run(std::move(program), std::move(arguments));
    code = co_await std::move(running);
  } catch (const ProcessStartFailure& e) {
    qCWarning(lcInstall) << "the installer did not start:" << e.what();
    co_return InstallResult::failed;
  }
  if (code != 0) qCWarning(lcInstall) << "the installer ended with" << code;
  co_return answerOf(code, cancelled, quitDelay, clock, quit);
}

}  // namespace

std::unique_ptr<ProcessRunner> makeProcessRunner() { return std::make_unique<DesktopProcessRunner>(); }

namespace {

// Closes a descriptor when it goes.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder only its owner, this user, may change.
bool userOnlyFolder(int fd) {
  struct stat info {};
  // Asked of the open descriptor, so the answer holds for the very folder used next. Mode 0755
  // passes, while 0775 fails on its group write bit.
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

QCoro::Task<bool> isVerifiedRelease(QString path, UpdateFile file) {
  const QFileInfo where(path);
  Descriptor folder{
      ::open(QFile::encodeName(where.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.fd < 0 || !userOnlyFolder(folder.fd)) co_return false;
  // Opened relative to the checked folder's descriptor, so renaming or replacing the path
  // meanwhile cannot lead elsewhere. O_NONBLOCK keeps the open from hanging on a named pipe, which
  // the S_ISREG test then turns away.
  Descriptor opened{::openat(folder.fd, QFile::encodeName(where.fileName()).constData(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (opened.fd < 0) co_return false;
  struct stat info {};
  // A wrong size is refused here, before the costly digest.
  if (::fstat(opened.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != file.size) co_return false;
  crypto::Sha256 digest;
  std::vector<char> piece(kDigestPiece);
  std::int64_t read = 0;
  for (;;) {
    const ssize_t got = ::read(opened.fd, piece.data(), piece.size());
    // A signal interrupted the read before any byte arrived, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) co_return false;
    if (got == 0) break;
    read += got;
    digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
    // The window stays responsive while a large file is read.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  }
  // The bytes are counted again because the file may have grown or shrunk since fstat. The digests
  // are compared as text, so their hex digits must agree in case too.
  co_return read == file.size&& digest.finish() == file.sha256.toStdString();
}

WindowsUpdateInstaller::WindowsUpdateInstaller(std::function<void()> quit, std::shared_ptr<ProcessRunner> runner,
                                               AppClock& clock)
    : quit_(std::move(quit)), runner_(std::move(runner)), clock_(clock) {}

// Puts the path into a single-quoted PowerShell string, where nothing is expanded and only a quote
// needs care: O'Neil becomes O''Neil.
QString WindowsUpdateInstaller::script(const QString& path) {
  QString quoted;
  quoted.reserve(path.size() + 2);
  for (const QChar c : path) {
    quoted += c;
    for (const char16_t quote : kSingleQuotes) {
      if (c.unicode() == quote) quoted += c;  // doubled, it stays inside the string
    }
  }
  // Start-Process has no -Wait, so exit code 0 means setup was launched, not that it finished.
  // 'Stop' makes its errors reach the catch, which walks the inner exceptions because the Win32
  // error may be wrapped. The literal 1223 must stay equal to kCancelledByUser.
  return QStringLiteral("$ErrorActionPreference='Stop'; try { Start-Process -FilePath ") + QLatin1Char('\'') + quoted +
         QLatin1Char('\'') +
         QStringLiteral(
             " -ArgumentList '/SILENT','/SUPPRESSMSGBOXES','/NORESTART','/CLOSEAPPLICATIONS','/KALOUPDATE','/LOG' "
             "-Verb RunAs } catch { $failure=$_.Exception; while ($null -ne $failure) { if ($failure -is "
             "[System.ComponentModel.Win32Exception] -and $failure.NativeErrorCode -eq 1223) { exit 1223 }; "
             "$failure=$failure.InnerException }; exit 1 }");
}

QStringList WindowsUpdateInstaller::arguments(const QString& path) {
  const QString text = script(path);
  QByteArray bytes;
  bytes.reserve(text.size() * 2);
  for (const QChar c : text) {
    // Low byte first: U+2019 becomes 19 20. A character beyond 16 bits passes as its two
    // surrogates.
    bytes.append(static_cast<char>(c.unicode() & 0xFF));
    bytes.append(static_cast<char>(c.unicode() >> 8));
  }
  return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-WindowStyle"),
          QStringLiteral("Hidden"),     QStringLiteral("-EncodedCommand"), QString::fromLatin1(bytes.toBase64())};
}

QCoro::Task<InstallResult> WindowsUpdateInstaller::install(QString path, UpdateFile file) {
  QCoro::Task<bool> verifying = isVerifiedRelease(path, file);
  if (!co_await std::move(verifying)) {
    qCWarning(lcInstall) << "the release file is not the one verified:" << path;
    co_return InstallResult::failed;
  }
  QCoro::Task<InstallResult> starting =
      start(*runner_, QStringLiteral("powershell.exe"), arguments(path), kCancelledByUser, kQuitDelay, clock_, quit_);
  co_return co_await std::move(starting);
}

LinuxUpdateInstaller::LinuxUpdateInstaller(std::function<void()> quit, std::shared_ptr<ProcessRunner> runner,
                                           AppClock& clock)
    : quit_(std::move(quit)), runner_(std::move(runner)), clock_(clock) {}

// The absolute path matters: apt-get takes an argument with a slash for a package file and a bare
// name for a package in its sources. Standard input is the null device, so -y must answer its
// question.
QStringList LinuxUpdateInstaller::arguments(const QString& path) {
  return {QString::fromLatin1(kAptGet), QStringLiteral("install"), QStringLiteral("-y"),
          QFileInfo(path).absoluteFilePath()};
}

QCoro::Task<InstallResult> LinuxUpdateInstaller::install(QString path, UpdateFile file) {
  // pkexec hands the program no descriptor but the standard three, so apt
  // opens the path again; the check is the last look before it does.
  QCoro::Task<bool> verifying = isVerifiedRelease(path, file);
  if (!co_await std::move(verifying)) {
    qCWarning(lcInstall) << "the release file is not the one verified:" << path;
    co_return InstallResult::failed;
  }
  // Unlike the PowerShell start, this waits until apt-get has ended, so the quit delay runs from a
  // completed installation. pkexec's 127, for an authorisation that failed rather than was
  // dismissed, counts as failed.
  QCoro::Task<InstallResult> starting =
      start(*runner_, QString::fromLatin1(kPkexec), arguments(path), kPromptDismissed, kQuitDelay, clock_, quit_);
  co_return co_await std::move(starting);
}

const Provider<ProcessRunnerChoice> processRunnerProvider{
    [](ProviderContainer&) { return std::make_unique<ProcessRunnerChoice>(ProcessRunnerChoice{makeProcessRunner()}); },
    "processRunnerProvider"};

const Provider<UpdateInstaller> updateInstallerProvider{
    [](ProviderContainer& providers) -> std::unique_ptr<UpdateInstaller> {
      // The runner comes from its own provider, so replacing that one changes what the installer
      // starts programs with.
      return std::make_unique<LinuxUpdateInstaller>(quitApp, providers.read(processRunnerProvider).runner,
                                                    AppClock::instance());
    },
    "updateInstallerProvider"};

}  // namespace kalo::app
