// The installer's start: the PowerShell script and its encoding, the
// answers of each platform's installer to its exit codes, the app's end
// 300 ms after a start, and the last look at the file before it goes.
#include "app/features/update/update_installer.h"

#include "app/core/time/app_clock.h"
#include "common/crypto/sha256.h"
#include "tests/app/support/task_outcome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;

// Notes each program it is asked to run and answers as the test says.
class RecordingRunner final : public ProcessRunner {
 public:
  struct Call {
    QString program;
    QStringList arguments;
  };
  // The body holds a co_return, so it is a coroutine and the throw surfaces where the task is
  // awaited, not at the call. The call is noted before the throw, so a program that cannot start
  // still counts as one call.
  QCoro::Task<int> run(QString program, QStringList arguments) override {
    calls.push_back({program, arguments});
    if (!exitCode) throw ProcessStartFailure("no such program");
    co_return *exitCode;
  }
  std::vector<Call> calls;
  std::optional<int> exitCode = 0;  // none: the program cannot start
};

// The script an argument list carries: base64 of UTF-16LE.
QString decodedScript(const QStringList& arguments) {
  // The script is taken from the last argument, since -EncodedCommand reads the argument that
  // follows it.
  const QByteArray bytes = QByteArray::fromBase64(arguments.last().toLatin1());
  QString text;
  for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: 0x18 then 0x20 gives 0x2018. The casts to unsigned char keep a
    // byte of 0x80 or more from being sign-extended and spilling ones into the high half.
    text += QChar(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return text;
}

// Start-Process is given no -Wait, so exit code 0 means the setup program was started, not that it
// finished. The catch walks the chain of inner exceptions, because the Win32 error may be wrapped
// in another; native code 1223 is passed on as the exit code, and any other failure becomes 1.
TEST(WindowsInstallerScript, IsTheSetupProgramStartedElevatedAndSilent) {
  EXPECT_EQ(WindowsUpdateInstaller::script(QStringLiteral("C:\\Users\\ann\\Kalo-Brio-Windows-x64.exe")),
            QStringLiteral("$ErrorActionPreference='Stop'; try { Start-Process -FilePath "
                           "'C:\\Users\\ann\\Kalo-Brio-Windows-x64.exe' -ArgumentList "
                           "'/SILENT','/SUPPRESSMSGBOXES','/NORESTART','/CLOSEAPPLICATIONS','/KALOUPDATE','/LOG' "
                           "-Verb RunAs } catch { $failure=$_.Exception; while ($null -ne $failure) { if ($failure "
                           "-is [System.ComponentModel.Win32Exception] -and $failure.NativeErrorCode -eq 1223) { "
                           "exit 1223 }; $failure=$failure.InnerException }; exit 1 }"));
}

// Every single quote PowerShell knows is doubled, so that none ends the
// path's string; the path travels as UTF-16LE, so no character is lost.
TEST(WindowsInstallerScript, KeepsEveryPathInsideItsString) {
  // The prefix ends with the opening quote, so the position after it is the first character of the
  // path.
  const QString prefix = QStringLiteral("-FilePath '");
  // Without doubling, the last folder would close the string after its "a" and leave calc as a
  // statement of its own.
  for (const QString& folder :
       {QStringLiteral("O'Neil"), QStringLiteral("O\u2018Neil"), QStringLiteral("O\u2019Neil"),
        QStringLiteral("O\u201ANeil"), QStringLiteral("O\u201BNeil"), QStringLiteral("Пользователь"),
        QStringLiteral("用户"), QStringLiteral("a'; calc; '")}) {
    const QString path = "C:\\Users\\" + folder + "\\Kalo-Brio-Windows-x64.exe";
    const QStringList arguments = WindowsUpdateInstaller::arguments(path);
    ASSERT_EQ(arguments.size(), 6);
    EXPECT_EQ(arguments.mid(0, 5),
              (QStringList{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand"}));
    const QString script = decodedScript(arguments);
    EXPECT_EQ(script, WindowsUpdateInstaller::script(path));
    // The string between the quotes, read as PowerShell reads it, is the path.
    const qsizetype start = script.indexOf(prefix) + prefix.size();
    QString read;
    qsizetype i = start;
    // Reads up to the first quote that is not doubled. For O'Neil the script holds O''Neil: the
    // first quote sees its twin, one quote is added, the inner i++ steps onto the twin and the
    // loop's ++i goes past it. A lone quote ends the loop with i still on it.
    for (; i < script.size(); ++i) {
      const char16_t c = script[i].unicode();
      const bool quote = c == u'\'' || c == u'\u2018' || c == u'\u2019' || c == u'\u201A' || c == u'\u201B';
      if (!quote) {
        read += script[i];
      } else if (i + 1 < script.size() && script[i + 1] == script[i]) {
        read += script[i++];
      } else {
        break;
      }
    }
    EXPECT_EQ(read, path) << folder.toStdString();
    // i rests on the closing quote, so the rest must be the script's own text. Had no closing
    // quote been found, i would equal the script's size and this would fail on an empty string.
    EXPECT_TRUE(script.mid(i).startsWith("' -ArgumentList")) << folder.toStdString();
  }
}

// Each test gets a virtual clock, a recording runner and a 5000-byte package in its own temporary
// folder. The 300 ms wait passes only when a test advances the clock, and quits_ counts the
// installers' calls to end the app.
class Installers : public ::testing::Test {
 protected:
  Installers() {
    AppClock::install(&clock_);
    // EXPECT rather than ASSERT, because ASSERT returns from its function and a constructor does
    // not allow that form.
    EXPECT_TRUE(folder_.isValid());
    path_ = folder_.filePath(QStringLiteral("0123456789abcdef-Kalo-Brio_amd64.deb"));
    write(path_, content_);
  }
  // Runs before the members are destroyed, so the installed pointer is withdrawn while clock_
  // still lives.
  ~Installers() override { AppClock::install(nullptr); }

  // Truncate matters when a test puts 5000 bytes back over a longer file. A failed ASSERT leaves
  // only this function; the calling test goes on.
  static void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  // Built from content_, not from the file on disk, so a test can change the file and the record
  // still describes the release. The name lacks the prefix that the file in path_ carries.
  UpdateFile record() const {
    return UpdateFile{QStringLiteral("Kalo-Brio_amd64.deb"),
                      QString::fromStdString(crypto::sha256Hex(content_.toStdString())), content_.size()};
  }

  VirtualClock clock_;
  QTemporaryDir folder_;
  QString path_;
  QByteArray content_ = QByteArray(5000, 'k');
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  int quits_ = 0;
};

// The same meaning has a different code on each platform: a refused prompt is 1223 on Windows and
// 126 on Linux, and both must give cancelled. A missing value makes the runner throw.
TEST_F(Installers, EachExitCodeHasItsAnswerAndOnlyAStartEndsTheApp) {
  struct Case {
    const char* name;
    bool windows;
    std::optional<int> exitCode;
    InstallResult result;
  };
  for (const Case& c : {
           Case{"Windows: started", true, 0, InstallResult::started},
           Case{"Windows: the prompt refused", true, 1223, InstallResult::cancelled},
           Case{"Windows: a failure", true, 1, InstallResult::failed},
           Case{"Windows: no PowerShell", true, std::nullopt, InstallResult::failed},
           Case{"Linux: started", false, 0, InstallResult::started},
           Case{"Linux: the prompt dismissed", false, 126, InstallResult::cancelled},
           Case{"Linux: no program", false, 127, InstallResult::failed},
           Case{"Linux: apt failed", false, 100, InstallResult::failed},
           Case{"Linux: no pkexec", false, std::nullopt, InstallResult::failed},
       }) {
    SCOPED_TRACE(c.name);
    quits_ = 0;
    runner_->calls.clear();
    runner_->exitCode = c.exitCode;
    std::unique_ptr<UpdateInstaller> installer;
    if (c.windows) {
      installer = std::make_unique<WindowsUpdateInstaller>([this] { ++quits_; }, runner_, clock_);
    } else {
      installer = std::make_unique<LinuxUpdateInstaller>([this] { ++quits_; }, runner_, clock_);
    }
    EXPECT_TRUE(*runToEnd(installer->canInstall()).value);
    const auto answer = runToEnd(installer->install(path_, record()));
    // When the runner throws ProcessStartFailure, the installer must answer failed rather than let
    // the exception through.
    ASSERT_FALSE(answer.error);
    EXPECT_EQ(*answer.value, c.result);
    // Exactly one call also shows that canInstall() above ran no program.
    ASSERT_EQ(runner_->calls.size(), 1u);
    EXPECT_EQ(runner_->calls[0].program, c.windows ? "powershell.exe" : "/usr/bin/pkexec");
    // At 299 ms nothing may have happened yet; the next millisecond reaches 300, where a started
    // install quits once and any other result does not.
    clock_.advance(299ms);
    EXPECT_EQ(quits_, 0);
    clock_.advance(1ms);
    EXPECT_EQ(quits_, c.result == InstallResult::started ? 1 : 0);
    // Lets whatever is still due on the shared clock run out before the next row sets quits_ back
    // to 0.
    clock_.advance(10s);
  }
}

// apt-get takes an argument with a slash as a local file; a bare name would be looked up in its
// package sources.
TEST_F(Installers, TheLinuxInstallerHandsAptThePackagesAbsolutePath) {
  LinuxUpdateInstaller installer([this] { ++quits_; }, runner_, clock_);
  ASSERT_EQ(*runToEnd(installer.install(path_, record())).value, InstallResult::started);
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0].arguments, (QStringList{"/usr/bin/apt-get", "install", "-y", path_}));
  EXPECT_TRUE(QDir::isAbsolutePath(runner_->calls[0].arguments.last()));
}

// The file is looked at once more just before it goes: anything but the
// verified release runs nothing.
TEST_F(Installers, AFileThatIsNotTheVerifiedReleaseRunsNothing) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const QString elsewhere = folder_.filePath(QStringLiteral("elsewhere.deb"));
  for (const Case& c : {
           // The size stays 5000 here, so only the digest can tell. The copy is needed because
           // replace() edits the array in place.
           Case{"a byte changed", [&] { write(path_, QByteArray(content_).replace(100, 1, "x")); }},
           Case{"a byte more", [&] { write(path_, content_ + "x"); }},
           Case{"a link in its place",
                [&] {
                  // The link leads to the very same bytes, so size and digest both match and only
                  // the kind of file differs.
                  write(elsewhere, content_);
                  QFile::remove(path_);
                  ASSERT_TRUE(QFile::link(elsewhere, path_));
                }},
           Case{"a folder in its place",
                [&] {
                  QFile::remove(path_);
                  ASSERT_TRUE(QDir().mkdir(path_));
                }},
           Case{"gone", [&] { QFile::remove(path_); }},
       }) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: remove() takes away a file or the link itself, rmdir() a folder,
    // and whichever does not apply simply fails. Writing through a leftover link would leave path_
    // a link.
    QFile::remove(path_);
    QDir().rmdir(path_);
    write(path_, content_);
    // Shows that the untouched file passes, so the failures below come from the change alone.
    ASSERT_TRUE(*runToEnd(isVerifiedRelease(path_, record())).value);
    c.change();
    runner_->calls.clear();
    for (const bool windows : {false, true}) {
      std::unique_ptr<UpdateInstaller> installer;
      if (windows) {
        installer = std::make_unique<WindowsUpdateInstaller>([this] { ++quits_; }, runner_, clock_);
      } else {
        installer = std::make_unique<LinuxUpdateInstaller>([this] { ++quits_; }, runner_, clock_);
      }
      EXPECT_EQ(*runToEnd(installer->install(path_, record())).value, InstallResult::failed);
    }
    // The calls are cleared once before both installers, so this one check covers them both.
    EXPECT_TRUE(runner_->calls.empty());
  }
  // A wrong size in the record, or a folder that others may write to,
  // fails the same way.
  QDir().rmdir(path_);
  write(path_, content_);
  UpdateFile other = record();
  // The record now says 5001 for a file of 5000 bytes, while its digest is still right.
  other.size += 1;
  const QFileDevice::Permissions own = QFile::permissions(folder_.path());
  // The wrong size goes first, while the folder still has its own permissions; the second round
  // uses the correct record, so each round has a single cause to fail.
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "a folder others may write to" : "a wrong size");
    if (writable) QFile::setPermissions(folder_.path(), own | QFileDevice::WriteOther);
    const UpdateFile& asked = writable ? record() : other;
    LinuxUpdateInstaller installer([this] { ++quits_; }, runner_, clock_);
    EXPECT_EQ(*runToEnd(installer.install(path_, asked)).value, InstallResult::failed);
    EXPECT_TRUE(runner_->calls.empty());
  }
  QFile::setPermissions(folder_.path(), own);
}

// The desktop's runner: a program's exit code, and a program that does not
// start.
TEST(DesktopProcessRunner, AnswersTheExitCodeOrThatItCouldNotStart) {
  // Real processes are started here. Exit code 7 shows that the program's own code comes back, and
  // the echo that unread output does not disturb the answer.
  std::unique_ptr<ProcessRunner> runner = makeProcessRunner();
  EXPECT_EQ(*runToEnd(runner->run("/bin/sh", {"-c", "exit 7"})).value, 7);
  EXPECT_EQ(*runToEnd(runner->run("/bin/sh", {"-c", "echo 'not read'; exit 0"})).value, 0);
  const auto missing = runToEnd(runner->run("/nonexistent/program", {}));
  EXPECT_TRUE(testing::thrownAs<ProcessStartFailure>(missing));
}

}  // namespace
}  // namespace kalo::app
