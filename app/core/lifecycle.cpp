/*
 * Ties the tunnel to the app's life and makes an exit wait for the tunnel's stop. A request enters
 * through ExitRequests, which passes it to AppLifecycle once handTo has been called; AppLifecycle
 * stops the tunnel and then calls allowExit_. The flags are never reset, so an exit under way
 * cannot be taken back.
 */
#include "app/core/lifecycle.h"

#include "app/core/async/detached.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

namespace kalo::app {

AppLifecycle::AppLifecycle(ServiceTunnel& tunnel, std::function<void()> allowExit, QObject* parent)
    : QObject(parent), tunnel_(tunnel), allowExit_(std::move(allowExit)) {}

void AppLifecycle::resumed() {
  runDetached("The tunnel's resume", [this] { return tunnel_.resume(); });
}

void AppLifecycle::exitRequested() {
  if (exiting_) {
    exit();  // asked again while the tunnel stops: the user means it
    return;
  }
  exiting_ = true;
  runDetached("The exit", [this] { return stopThenExit(); });
}

QCoro::Task<> AppLifecycle::stopThenExit() {
  // The object may be destroyed while the stop is awaited, so the exit afterwards depends on this
  // pointer.
  QPointer<AppLifecycle> self(this);
  // Set before the wait, so that detached, which runs when the application is about to quit, does
  // not ask for a second stop.
  stopping_ = true;
  ServiceTunnel& tunnel = tunnel_;
  try {
    co_await tunnel.stop();
  } catch (const std::exception& e) {
    qWarning("The tunnel's stop failed; the app exits all the same: %s", e.what());
  } catch (...) {
    qWarning("The tunnel's stop failed; the app exits all the same");
  }
  if (self) exit();
}

void AppLifecycle::exit() {
  // Reached twice when a second request cuts the wait short: first from that request, then when
  // the stop ends.
  if (exitAllowed_) return;
  exitAllowed_ = true;
  allowExit_();
}

void AppLifecycle::detached() {
  if (stopping_) return;  // the exit request stops it already
  stopping_ = true;
  runDetached("The tunnel's stop", [this] { return tunnel_.stop(); });
}

void AppLifecycle::attachToApplication() {
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // With previous starting as active, a first report of active is no resume; a change from
    // inactive to active is.
    connect(gui, &QGuiApplication::applicationStateChanged, this,
            [this, previous = Qt::ApplicationActive](Qt::ApplicationState state) mutable {
              if (state == Qt::ApplicationActive && previous != Qt::ApplicationActive) resumed();
              previous = state;
            });
  }
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] { detached(); });
}

namespace {
ExitRequests*& currentRequests() {
  static ExitRequests* current = nullptr;
  return current;
}
}  // namespace

ExitRequests::ExitRequests(std::function<void()> exitNow, QObject* parent)
    : QObject(parent), exitNow_(std::move(exitNow)) {
  currentRequests() = this;
}

ExitRequests::~ExitRequests() {
  // A newer object may have taken the place, and its entry must stay.
  if (currentRequests() == this) currentRequests() = nullptr;
}

ExitRequests* ExitRequests::current() { return currentRequests(); }

void ExitRequests::request() {
  // Without a lifecycle only the first request calls exitNow_. With one, repeats are passed on
  // too, as a second request is what ends the wait.
  const bool first = !requested_;
  requested_ = true;
  if (lifecycle_) {
    lifecycle_->exitRequested();
  } else if (first) {
    exitNow_();
  }
}

void ExitRequests::handTo(AppLifecycle& lifecycle) { lifecycle_ = &lifecycle; }

}  // namespace kalo::app
