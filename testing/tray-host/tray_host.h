#pragma once

// Runs standin-tray-host (the desktop's tray host, see its main.cpp) on a
// private bus for a test, and talks to it. Qt's tray icon on the xcb
// platform asks once per process, when the QApplication comes up, whether
// a tray host is there: start this before the QApplication.
//
//   PrivateBus bus;                                   // private_bus.h
//   qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
//   TrayHost host(bus.address());
//   ASSERT_TRUE(host.ready()) << host.failure();
//   QApplication app(argc, argv);                     // QT_QPA_PLATFORM=xcb, DISPLAY set
//   …show a QSystemTrayIcon…
//   nlohmann::json items = host.ask({{"do", "wait-item"}, {"ms", 10000}});
//   nlohmann::json menu = host.ask({{"do", "menu"}});  // menu["items"][0]["label"]
//   host.ask({{"do", "click"}, {"id", menu["items"][1]["id"]}});
//
// ask() runs the event loop while it waits whenever a Qt application object
// exists, so an app in this process answers the host's calls meanwhile.
// A failed request answers {"error": …}; the host then goes on.

#include "testing/json-lines/line_child.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <string>

namespace kalo::testing_support {

class TrayHost {
 public:
  // Starts the host on the bus at `busAddress` and waits for it to own the
  // watcher's name. It is ended (input closed, killed after 5 s) when this
  // object goes.
  explicit TrayHost(const QString& busAddress, int readyLimitMs = 10000);

  bool ready() const { return child_.ready(); }
  // Why it is not ready: its error line, or that it gave none.
  const std::string& failure() const { return child_.failure(); }

  // One request and its answer; {"error": …} when none comes within
  // `limitMs` (a "wait-item" needs its "ms" and some more).
  nlohmann::json ask(const nlohmann::json& request, int limitMs = 20000) { return child_.ask(request, limitMs); }
  // The same with a request line as it stands (to send what is not JSON).
  nlohmann::json askLine(const std::string& line, int limitMs = 20000) { return child_.askLine(line, limitMs); }

 private:
  LineChild child_;
};

}  // namespace kalo::testing_support
