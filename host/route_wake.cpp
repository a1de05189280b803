/*
 * Turns readable events on the route watch's descriptor into one debounced message. The notifier
 * calls readWatch(), which passes real changes to changed(); the timer's end sends the message if
 * the engine still lives.
 */
#include "host/route_wake.h"

#include "app/core/channel/method_codec.h"
#include "platform/route_change.h"

namespace kalo::host {

QByteArray routeChangedMessage() {
  return app::encodeMethodCall({QString::fromLatin1(app::kRouteChangedMethod), QVariant()});
}

RouteWake::RouteWake(app::AppClock& clock, std::function<bool()> engineLives,
                     std::function<void(const QByteArray&)> send, QObject* parent)
    : QObject(parent), debounce_(clock), engineLives_(std::move(engineLives)), send_(std::move(send)) {}

RouteWake::~RouteWake() { stop(); }

void RouteWake::watch(std::unique_ptr<platform::RouteChangeWatch> watch) {
  notifier_.reset();
  watch_ = std::move(watch);
  if (!watch_) return;
  notifier_ = std::make_unique<QSocketNotifier>(watch_->descriptor(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &RouteWake::readWatch);
}

void RouteWake::readWatch() {
  if (watch_ && watch_->readChanges()) changed();
}

void RouteWake::changed() {
  // Changes at 0 and 300 ms give one message, at 700 ms. The engine is checked then, not now, as
  // it may go in between.
  debounce_.startOnce(std::chrono::milliseconds(kRouteDebounceDelayMs), [this] {
    if (engineLives_ && engineLives_()) send_(routeChangedMessage());
  });
}

void RouteWake::stop() {
  // The notifier goes before the watch whose descriptor it listens on.
  notifier_.reset();
  watch_.reset();
  debounce_.cancel();
}

}  // namespace kalo::host
