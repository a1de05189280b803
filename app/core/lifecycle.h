#pragma once

#include "app/core/api/service_tunnel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>

namespace kalo::app {

// The three lifecycle hooks that keep the fallback tunnel in step with the
// app: resume starts it again, an exit request holds the exit until its
// core has stopped, a detach stops it without waiting. A second exit
// request while the first waits ends the app at once; the tunnel is
// stopped once either way.
class AppLifecycle : public QObject {
  Q_OBJECT
 public:
  // `allowExit` ends the process once the exit request is answered.
  AppLifecycle(ServiceTunnel& tunnel, std::function<void()> allowExit, QObject* parent = nullptr);

  void resumed();
  void exitRequested();
  void detached();

  // Wires the hooks to the running application: its return to the front
  // and the end of its event loop. Exit requests come through ExitRequests.
  void attachToApplication();

 private:
  ServiceTunnel& tunnel_;
  std::function<void()> allowExit_;
  QCoro::Task<> stopThenExit();
  void exit();

  bool stopping_ = false;  // the tunnel's stop has been asked for
  bool exiting_ = false;   // an exit request is under way
  bool exitAllowed_ = false;
};

// Where the app's exit requests go (SIGINT, SIGTERM, the window's close),
// on the event loop. Until a lifecycle takes them nothing holds the exit,
// as no tunnel runs yet, and `exitNow` ends the app at once; from then on
// the lifecycle ends it once the tunnel has stopped. Start-up asks
// `requested` before each step and goes no further once one has come.
class ExitRequests : public QObject {
  Q_OBJECT
 public:
  explicit ExitRequests(std::function<void()> exitNow, QObject* parent = nullptr);
  ~ExitRequests() override;
  // The newest that still exists: the app's, for what ends the app from
  // within (an installer that replaces it).
  static ExitRequests* current();

  void request();
  // Every later request goes to `lifecycle`.
  void handTo(AppLifecycle& lifecycle);
  bool requested() const { return requested_; }

 private:
  std::function<void()> exitNow_;
  QPointer<AppLifecycle> lifecycle_;
  bool requested_ = false;
};

}  // namespace kalo::app
