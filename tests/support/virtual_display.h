#pragma once

// A private virtual X display (Xvfb) for one test; its name is empty when
// it did not start, and `missing` says that Xvfb is not installed (a reason
// to skip).
//
//   VirtualDisplay display;
//   if (display.missing) GTEST_SKIP() << display.failure.toStdString();
//   ASSERT_FALSE(display.name.isEmpty()) << display.failure.toStdString();
//   // DISPLAY=display.name for a program or for this process's QApplication
//
// It can start before a Qt application object exists. The server is
// killed when the thread that made the object ends, so a crashed test
// leaves none behind.

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <sys/prctl.h>
#include <csignal>

namespace kalo::testing_support {

struct VirtualDisplay {
  VirtualDisplay() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
      missing = true;
      failure = QStringLiteral("Xvfb is not installed (Debian package xvfb)");
      return;
    }
    // A display number of this process's own, tried in turn: Xvfb's own
    // search for a free one (-displayfd without a number) races with other
    // servers starting at the same moment, and may take over the socket of
    // one that has just started. A number in use makes Xvfb end at once; one
    // it takes it writes back once it accepts clients. It never resets:
    // a reset, which follows the last client's leaving, refuses the next
    // client for a moment (a test that looks at the display between two
    // clients would make one).
    xvfb.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    const int first = 200 + int(QCoreApplication::applicationPid() % 4000) * 8;
    QString errors;
    for (int number = first; number < first + 8 && name.isEmpty(); ++number) {
      xvfb.start(program, {":" + QString::number(number), "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen",
                           "0", "1024x768x24"});
      QByteArray written;
      while (!written.endsWith('\n') && xvfb.waitForReadyRead(10000)) written += xvfb.readAllStandardOutput();
      if (written.endsWith('\n')) {
        name = ":" + QString::fromLatin1(written.trimmed());
      } else {
        errors += QString::fromLocal8Bit(xvfb.readAllStandardError());
        xvfb.kill();
        xvfb.waitForFinished(5000);
      }
    }
    if (name.isEmpty()) failure = QStringLiteral("Xvfb did not start: ") + errors;
  }
  ~VirtualDisplay() {
    if (xvfb.state() == QProcess::NotRunning) return;
    xvfb.terminate();
    if (!xvfb.waitForFinished(5000)) {
      xvfb.kill();
      xvfb.waitForFinished(5000);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  QProcess xvfb;
  QString name;     // ":N"
  QString failure;  // why `name` is empty
  bool missing = false;
};

}  // namespace kalo::testing_support
