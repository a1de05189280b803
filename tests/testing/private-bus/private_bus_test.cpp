/*
 * Starts real bus daemons through PrivateBus and checks them from a client's side, over
 * QDBusConnection. ScopedVariable shapes the environment in which a bus is started, so it has to
 * be alive while the PrivateBus is constructed. The tests that need a running daemon skip when the
 * bus reports missing() and fail when it is installed but did not start. Qt keeps named
 * connections for the whole process, so these tests drop theirs by name at the end.
 */
#include "testing/private-bus/private_bus.h"
#include "tests/testing/run_until.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace kalo::testing_support {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const QByteArray& value) : name_(name) {
    // The optional tells an unset variable from one set to an empty value: the first is unset
    // again, the second gets its empty value back.
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
    qputenv(name, value);
  }
  ~ScopedVariable() {
    if (old_) {
      qputenv(name_, *old_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the text must outlive the object, as a string literal does.
  const char* name_;
  std::optional<QByteArray> old_;
};

QDBusMessage busCall(const QDBusConnection& connection, const char* method) {
  return connection.call(
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method)),
      QDBus::Block, 5000);
}

TEST(PrivateBus, TakesConnectionsAndActivatesNoServiceOfTheSession) {
  // A service file where a session bus would look for one.
  QTemporaryDir data;
  ASSERT_TRUE(QDir(data.path()).mkpath(QStringLiteral("dbus-1/services")));
  QFile service(data.filePath(QStringLiteral("dbus-1/services/org.example.Activated.service")));
  ASSERT_TRUE(service.open(QIODevice::WriteOnly));
  service.write("[D-BUS Service]\nName=org.example.Activated\nExec=/bin/true\n");
  service.close();
  std::optional<PrivateBus> bus;
  {
    // Both variables name the folder with the service file while the bus starts. A daemon that
    // read them would list org.example.Activated below, beside its own name.
    const ScopedVariable home("XDG_DATA_HOME", data.path().toLocal8Bit());
    const ScopedVariable dirs("XDG_DATA_DIRS", data.path().toLocal8Bit());
    bus.emplace();
  }
  if (bus->missing()) GTEST_SKIP() << bus->error().toStdString();
  ASSERT_TRUE(bus->running()) << bus->error().toStdString();
  EXPECT_TRUE(bus->error().isEmpty());

  QDBusConnection connection = QDBusConnection::connectToBus(bus->address(), QStringLiteral("private-bus-test"));
  ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
  EXPECT_TRUE(connection.registerService(QStringLiteral("org.example.Owned")));
  const QDBusMessage activatable = busCall(connection, "ListActivatableNames");
  ASSERT_EQ(activatable.type(), QDBusMessage::ReplyMessage) << activatable.errorMessage().toStdString();
  EXPECT_EQ(activatable.arguments().value(0).toStringList().join(QLatin1Char(' ')).toStdString(),
            "org.freedesktop.DBus");
  QDBusConnection::disconnectFromBus(QStringLiteral("private-bus-test"));
}

TEST(PrivateBus, ItsSocketLivesInItsOwnFolderAndTheDaemonEndsWithIt) {
  QString address, socket;
  // Declared outside the block so that it outlives the bus; until it is assigned there, it is a
  // disconnected one.
  QDBusConnection connection(QStringLiteral("private-bus-end"));
  {
    PrivateBus bus;
    if (bus.missing()) GTEST_SKIP() << bus.error().toStdString();
    ASSERT_TRUE(bus.running()) << bus.error().toStdString();
    address = bus.address();
    ASSERT_TRUE(address.startsWith(QStringLiteral("unix:path="))) << address.toStdString();
    // Drops the ten characters of "unix:path=" and what follows the first comma:
    // "unix:path=/tmp/x/bus,guid=1f" gives "/tmp/x/bus".
    socket = address.mid(10).section(QLatin1Char(','), 0, 0);
    EXPECT_TRUE(QFileInfo(socket).isAbsolute()) << socket.toStdString();
    EXPECT_EQ(QFileInfo(socket).fileName(), QStringLiteral("bus"));
    EXPECT_TRUE(QFileInfo::exists(socket));
    connection = QDBusConnection::connectToBus(address, QStringLiteral("private-bus-end"));
    ASSERT_TRUE(connection.isConnected());
  }
  // The connection made before ends only when the daemon has gone.
  EXPECT_TRUE(runUntil([&] { return !connection.isConnected(); }, 5000));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(socket).path()));
  QDBusConnection::disconnectFromBus(QStringLiteral("private-bus-end"));
}

TEST(PrivateBus, WithoutTheDaemonItSaysSo) {
  QTemporaryDir empty;
  // Must come before the bus: with PATH naming an empty folder, the search for the daemon finds
  // nothing.
  const ScopedVariable path("PATH", empty.path().toLocal8Bit());
  PrivateBus bus;
  EXPECT_TRUE(bus.missing());
  EXPECT_FALSE(bus.running());
  EXPECT_TRUE(bus.address().isEmpty());
  EXPECT_EQ(bus.error(), QStringLiteral("dbus-daemon is not installed (Debian package dbus-daemon)"));
}

}  // namespace
}  // namespace kalo::testing_support
