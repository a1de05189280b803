#pragma once

// A private D-Bus bus for tests: a dbus-daemon of its own, with a minimal
// session configuration in a temporary folder (it listens on a unix socket
// there and activates no services), stopped when the object goes. Every
// D-Bus test uses one of these and never the user's session bus.
//
//   PrivateBus bus;
//   if (bus.missing()) GTEST_SKIP() << bus.error();
//   ASSERT_TRUE(bus.running()) << bus.error();
//   auto connection = QDBusConnection::connectToBus(bus.address(), "test");
//
// For code that takes the session bus (Qt's tray icon does), set
// DBUS_SESSION_BUS_ADDRESS to address() before Qt first uses the session
// bus. It works with or without a Qt application object, so it can start
// before the QApplication. The daemon is killed when the thread that made
// the object ends, so a crashed test leaves none behind.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kalo::testing_support {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The daemon runs and gave its address.
  bool running() const { return !address_.isEmpty(); }
  // dbus-daemon is not installed (error() says so): a reason to skip.
  bool missing() const { return missing_; }
  // The bus's address, as the daemon printed it ("unix:path=…,guid=…");
  // empty when it did not start.
  const QString& address() const { return address_; }
  // Why the bus is not running; empty while it runs.
  const QString& error() const { return error_; }

 private:
  void start();

  QTemporaryDir folder_;
  QProcess daemon_;
  QString address_;
  QString error_;
  bool missing_ = false;
};

}  // namespace kalo::testing_support
