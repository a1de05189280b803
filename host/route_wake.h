#pragma once

// The host's wake on default-route changes: each change restarts a quiet
// period of kRouteDebounceDelayMs on the app's clock; when it runs out,
// "routeChanged" is sent once on the wake channel, while there is an
// engine to take it.

#include "app/core/channel/desktop_wake.h"
#include "app/core/time/clock_timer.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace kalo::platform {
class RouteChangeWatch;
}

namespace kalo::host {

inline constexpr int kRouteDebounceDelayMs = 400;

// The wake call's bytes: the method as a codec string, null arguments.
QByteArray routeChangedMessage();

class RouteWake : public QObject {
  Q_OBJECT
 public:
  // `send` hands the message to the engine's messenger; `engineLives` says
  // whether there is one.
  RouteWake(app::AppClock& clock, std::function<bool()> engineLives,
            std::function<void(const QByteArray& message)> send, QObject* parent = nullptr);
  ~RouteWake() override;

  // Watches the system's routes through `watch`; without one (it could not
  // be opened) no wake is ever sent.
  void watch(std::unique_ptr<platform::RouteChangeWatch> watch);
  // A default route changed: the quiet period starts again.
  void changed();
  // Ends the watch and any pending wake.
  void stop();

 private:
  void readWatch();

  app::ClockTimer debounce_;
  std::function<bool()> engineLives_;
  std::function<void(const QByteArray&)> send_;
  std::unique_ptr<platform::RouteChangeWatch> watch_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kalo::host
