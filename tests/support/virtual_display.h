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
    // Xvfb picks a free display and writes its number once it accepts clients.
    xvfb.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    xvfb.start(program, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    QByteArray number;
    while (!number.endsWith('\n') && xvfb.waitForReadyRead(10000)) number += xvfb.readAllStandardOutput();
    if (number.endsWith('\n')) {
      name = ":" + QString::fromLatin1(number.trimmed());
    } else {
      failure = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(xvfb.readAllStandardError());
    }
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
