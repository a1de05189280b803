/*
 * Checks how copies of the host that share a runtime folder settle which of them runs. acquire()
 * takes the lock and tells first, second or failed; the first copy then calls listen(), whose
 * callback runs when a show line arrives on the socket. The rivals are real processes started
 * through SecondCopy, plain local sockets, or further SingleInstance objects in the test. The
 * listener is served by the test's own event loop, so waits for it have to keep that loop running.
 */
#include "host/single_instance.h"

#include "host/host_window.h"
#include "tests/app/support/waits.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace kalo::host {
namespace {

using app::testing::runUntil;

// The real host, started in `runtime` on a platform without any display
// (xcb without DISPLAY): a copy that opened one would fail at once.
struct SecondCopy {
  explicit SecondCopy(const QString& runtime, const QString& platform = QStringLiteral("xcb")) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The shared runtime folder is what makes the child meet the test's lock and socket. Its data
    // folder is a temporary one, so a run leaves the user's own data alone.
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_DATA_HOME", home.path());
    env.insert("QT_QPA_PLATFORM", platform);
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(KALO_HOST_PATH, {});
  }
  // Its exit code once it has ended by itself, while the test's loop runs.
  int exitCode() {
    // A blocking wait would stall the listener of the first copy, which lives on this same loop.
    // On a timeout the child's output explains the failure.
    EXPECT_TRUE(runUntil([this] { return process.state() == QProcess::NotRunning; }, 20000))
        << process.readAll().toStdString();
    // After a crash the exit code means nothing, so the kind of ending is checked first.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.exitCode();
  }
  // Declared before process and so destroyed after it: the QProcess destructor kills a child that
  // still runs before its data folder is removed.
  QTemporaryDir home;
  QProcess process;
};

TEST(SingleInstance, ASecondCopyShowsTheFirstWindowFromHiddenOrMinimisedAndEndsWithoutOne) {
  QTemporaryDir runtime;
  SingleInstance first(runtime.path());
  ASSERT_EQ(first.acquire(), SingleInstance::Outcome::first) << first.error().toStdString();
  QQuickWindow window;
  window.resize(200, 200);
  int shows = 0;
  ASSERT_TRUE(first.listen([&] {
    ++shows;
    showFromSecondCopy(window);
  })) << first.error().toStdString();
  EXPECT_EQ(QFile::permissions(first.socketPath()) &
                (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());  // the user's alone

  // Hidden, as in the tray.
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(SecondCopy(runtime.path()).exitCode(), 0);
  // The second copy can end before its line has been read here, so the count is waited for and not
  // compared at once.
  EXPECT_TRUE(runUntil([&] { return shows == 1; }, 5000));
  EXPECT_TRUE(window.isVisible());

  window.showMinimized();
  EXPECT_EQ(SecondCopy(runtime.path()).exitCode(), 0);
  EXPECT_TRUE(runUntil([&] { return shows == 2; }, 5000));
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
}

TEST(SingleInstance, OnlyAShowLineShowsTheWindow) {
  QTemporaryDir runtime;
  SingleInstance first(runtime.path());
  ASSERT_EQ(first.acquire(), SingleInstance::Outcome::first);
  int shows = 0;
  ASSERT_TRUE(first.listen([&] { ++shows; }));
  const auto send = [&](const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(first.socketPath());
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write(bytes);
    socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
    runUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 2000);
  };
  // Only the first line counts and it must match exactly: "\nshow\n" begins with an empty line, so
  // the show after it is ignored. The 5000 bytes hold no line end at all, and the last entry
  // connects without sending anything.
  for (const QByteArray& other : {QByteArray("hide\n"), QByteArray("show show\n"), QByteArray("SHOW\n"),
                                  QByteArray(5000, 's'), QByteArray("\nshow\n"), QByteArray()}) {
    send(other);
  }
  // With no show expected there is no condition to wait for; these turns let pending connections
  // be read, as a count taken too early would be zero anyway.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(shows, 0);
  send("show\n");
  send("show");  // the end of the connection ends the line too
  EXPECT_TRUE(runUntil([&] { return shows == 2; }, 5000));
}

TEST(SingleInstance, ASecondCopyEndsWithZeroWhenNobodyListens) {
  QTemporaryDir runtime;
  SingleInstance first(runtime.path());
  ASSERT_EQ(first.acquire(), SingleInstance::Outcome::first);
  // The lock alone makes the new copy the second one. Nobody takes its show line, since listen()
  // was not called, yet that is no failure.
  EXPECT_EQ(SecondCopy(runtime.path()).exitCode(), 0);
}

TEST(SingleInstance, AnUnusableRuntimeFolderEndsTheHostWithOne) {
  QTemporaryDir parent;
  QFile file(parent.filePath("plain"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // No folder can be made below a plain file, so this path fails for root too, which a test by
  // permissions would not.
  SingleInstance here(parent.filePath("plain/runtime"));
  EXPECT_EQ(here.acquire(), SingleInstance::Outcome::failed);
  EXPECT_FALSE(here.error().isEmpty());
  SecondCopy host(parent.filePath("plain/runtime"));
  EXPECT_EQ(host.exitCode(), 1);
  EXPECT_TRUE(host.process.readAll().contains("lock file")) << "says why";
}

TEST(SingleInstance, TheLockOfAKilledCopyIsTakenOver) {
  QTemporaryDir runtime;
  // This copy becomes the first and goes on to run as a host, so it needs a platform that starts
  // without a display, unlike the default xcb.
  SecondCopy killed(runtime.path(), QStringLiteral("offscreen"));  // the first copy here
  const QString lock = QDir(runtime.path()).filePath(kInstanceLockName);
  // Listening: the lock is written whole by then.
  const QString socket = QDir(runtime.path()).filePath(kInstanceSocketName);
  ASSERT_TRUE(runUntil([&] { return QFile::exists(socket); }, 20000)) << killed.process.readAll().toStdString();
  ::kill(static_cast<pid_t>(killed.process.processId()), SIGKILL);
  // SIGKILL leaves the copy no chance to clean up. The wait also lets QProcess reap it, because a
  // zombie would still hold its process id.
  ASSERT_TRUE(runUntil([&] { return killed.process.state() == QProcess::NotRunning; }, 5000));
  ASSERT_TRUE(QFile::exists(lock));  // left behind
  SingleInstance next(runtime.path());
  EXPECT_EQ(next.acquire(), SingleInstance::Outcome::first) << next.error().toStdString();
  // While this copy lives, a third one is a second copy.
  SingleInstance third(runtime.path());
  // Both objects live in this one process, so the lock has to tell instances apart and not just
  // processes.
  EXPECT_EQ(third.acquire(), SingleInstance::Outcome::second);
}

}  // namespace
}  // namespace kalo::host
