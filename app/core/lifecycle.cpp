#include "app/core/lifecycle.h"

#include "app/core/async/detached.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace kalo::app {
namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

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
  QPointer<AppLifecycle> self(this);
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
    connect(gui, &QGuiApplication::applicationStateChanged, this,
            [this, previous = Qt::ApplicationActive](Qt::ApplicationState state) mutable {
              if (state == Qt::ApplicationActive && previous != Qt::ApplicationActive) resumed();
              previous = state;
            });
  }
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] { detached(); });
  // Termination signals become exit requests, read on the event loop.
  if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
  if (signalPipe[0] >= 0) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
      char buffer[16];
      while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
      }
      exitRequested();
    });
  }
}

}  // namespace kalo::app
