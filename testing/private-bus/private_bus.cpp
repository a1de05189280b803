#include "testing/private-bus/private_bus.h"

#include <QFile>
#include <QStandardPaths>

#include <sys/prctl.h>
#include <sys/un.h>
#include <csignal>

namespace kalo::testing_support {
namespace {

// A value inside a D-Bus address: every byte outside the optionally
// escaped set becomes %XX.
QString addressValue(const QString& value) {
  QString escaped;
  for (const char byte : value.toUtf8()) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
        c == '/' || c == '.' || c == '*') {
      escaped += QLatin1Char(byte);
    } else {
      escaped += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0'));
    }
  }
  return escaped;
}

// A session bus with nothing of the system's: no included files, no
// service folders (so no activation), the same policy as a desktop session.
QByteArray configuration(const QString& socket) {
  const QString listen = QStringLiteral("unix:path=") + addressValue(socket);
  return QStringLiteral(
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>%1</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n")
      .arg(listen.toHtmlEscaped())
      .toUtf8();
}

}  // namespace

PrivateBus::PrivateBus() {
  start();
  if (!running() && daemon_.state() != QProcess::NotRunning) {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
}

PrivateBus::~PrivateBus() {
  if (daemon_.state() == QProcess::NotRunning) return;
  daemon_.terminate();
  if (!daemon_.waitForFinished(5000)) {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
}

void PrivateBus::start() {
  const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (program.isEmpty()) {
    missing_ = true;
    error_ = QStringLiteral("dbus-daemon is not installed (Debian package dbus-daemon)");
    return;
  }
  if (!folder_.isValid()) {
    error_ = QStringLiteral("no temporary folder for the bus: ") + folder_.errorString();
    return;
  }
  const QString socket = folder_.filePath(QStringLiteral("bus"));
  if (socket.toUtf8().size() >= static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) {
    error_ = QStringLiteral("the bus socket's path is too long for a unix socket: ") + socket;
    return;
  }
  const QString config = folder_.filePath(QStringLiteral("session.conf"));
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly) || file.write(configuration(socket)) < 0 || !file.flush()) {
    error_ = QStringLiteral("cannot write the bus configuration: ") + file.errorString();
    return;
  }
  file.close();

  daemon_.setProgram(program);
  daemon_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
  // Its messages go to a file, read when it fails: as root it warns at every
  // start that it cannot raise its file limit.
  const QString log = folder_.filePath(QStringLiteral("daemon.log"));
  daemon_.setStandardErrorFile(log);
  daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  daemon_.start(QIODevice::ReadOnly);
  if (!daemon_.waitForStarted(5000)) {
    error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
    return;
  }
  // The address comes as one line once the daemon listens.
  QByteArray line;
  while (!line.endsWith('\n') && daemon_.waitForReadyRead(10000)) line += daemon_.readAllStandardOutput();
  if (!line.endsWith('\n')) {
    QFile messages(log);
    messages.open(QIODevice::ReadOnly);
    error_ = QStringLiteral("dbus-daemon gave no address: ") + QString::fromLocal8Bit(messages.readAll()).trimmed();
    return;
  }
  address_ = QString::fromUtf8(line).trimmed();
}

}  // namespace kalo::testing_support
