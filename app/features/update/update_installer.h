#pragma once

// The start of the downloaded release's installer: the file checked once
// more just before it goes to the platform's installer, the installer's
// answer as an InstallResult, and the app's end 300 ms after a start so
// that the installer can replace it.

#include "app/core/provider/provider_container.h"
#include "app/features/update/update_manifest.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace kalo::app {

class AppClock;

enum class InstallResult {
  started,          // the installer runs; the app ends shortly
  needsPermission,  // the user must first allow the app to install programs
  cancelled,        // the user refused the elevation prompt
  failed,           // anything else went wrong
};

// Runs a program with an argument list (never through a shell), waits for
// its end and answers its exit code; throws ProcessStartFailure when it
// cannot be started at all.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual QCoro::Task<int> run(QString program, QStringList arguments) = 0;
};
class ProcessStartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The runner over the desktop's processes.
std::unique_ptr<ProcessRunner> makeProcessRunner();

// Whether the file at `path` is the release `file` names: it lies in a
// folder that only this user may change, and opened once there, without
// following a link, it is a regular file of the record's size whose
// SHA-256, read from that open file a piece per turn of the event loop, is
// the record's.
QCoro::Task<bool> isVerifiedRelease(QString path, UpdateFile file);

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Whether an install may start now.
  virtual QCoro::Task<bool> canInstall() { co_return true; }
  // Starts the installer of the verified release file at `path`.
  virtual QCoro::Task<InstallResult> install(QString path, UpdateFile file) = 0;
};

// The Windows setup program started elevated and silent through PowerShell.
class WindowsUpdateInstaller : public UpdateInstaller {
 public:
  static constexpr int kCancelledByUser = 1223;
  static constexpr std::chrono::milliseconds kQuitDelay{300};

  WindowsUpdateInstaller(std::function<void()> quit, std::shared_ptr<ProcessRunner> runner, AppClock& clock);

  QCoro::Task<InstallResult> install(QString path, UpdateFile file) override;
  // The PowerShell script that starts the setup program at `path`.
  static QString script(const QString& path);
  // PowerShell's arguments: the script as UTF-16LE in base64.
  static QStringList arguments(const QString& path);

 private:
  std::function<void()> quit_;
  std::shared_ptr<ProcessRunner> runner_;
  AppClock& clock_;
};

// This build's installer: the Debian package installed by apt-get as root,
// the elevation asked for by pkexec.
class LinuxUpdateInstaller : public UpdateInstaller {
 public:
  static constexpr char kPkexec[] = "/usr/bin/pkexec";
  static constexpr char kAptGet[] = "/usr/bin/apt-get";
  static constexpr int kPromptDismissed = 126;  // pkexec: the user gave no authorisation
  static constexpr std::chrono::milliseconds kQuitDelay{300};

  LinuxUpdateInstaller(std::function<void()> quit, std::shared_ptr<ProcessRunner> runner, AppClock& clock);

  QCoro::Task<InstallResult> install(QString path, UpdateFile file) override;
  // pkexec's arguments for the package at `path`.
  static QStringList arguments(const QString& path);

 private:
  std::function<void()> quit_;
  std::shared_ptr<ProcessRunner> runner_;
  AppClock& clock_;
};

// The runner the app's installer starts programs with.
struct ProcessRunnerChoice {
  std::shared_ptr<ProcessRunner> runner;
};
extern const Provider<ProcessRunnerChoice> processRunnerProvider;

// The app's installer, which ends the app through its exit request.
extern const Provider<UpdateInstaller> updateInstallerProvider;

}  // namespace kalo::app
