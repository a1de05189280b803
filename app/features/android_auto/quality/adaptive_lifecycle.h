#pragma once

#include "app/core/auth/auth_session.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/quality/adaptive_measurements.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kalo::app {

// Drives route quality measurement from the app's lifecycle and session:
// on while the window is in front (a tick now and every 6 s), kept on but
// slow while it is shown without focus or hidden (a tick every 20 min),
// off at the end. Every session change goes to the measurements, then a
// tick runs.
class AdaptiveLifecycle : public QObject {
  Q_OBJECT

 public:
  using State = LifecycleState;
  static constexpr std::chrono::milliseconds kForegroundEvery{6'000};
  static constexpr std::chrono::milliseconds kBackgroundEvery{1'200'000};

  // `measurements` gives the current measurements each time: its provider
  // makes a new one for a new API client.
  using Measurements = std::function<AdaptiveMeasurements&()>;
  AdaptiveLifecycle(Measurements measurements, AuthSession& session, QObject* parent = nullptr);
  ~AdaptiveLifecycle() override;

  // A change of the app's lifecycle state.
  void setState(State state);
  std::optional<State> state() const { return state_; }

  // Takes `source`'s state now and on every change.
  void follow(WindowLifecycle& source);

 private:
  AdaptiveMeasurements& current();
  void sessionChanged();
  void runTick();
  void schedule(std::chrono::milliseconds every);
  void cancelTimer() { ++timerGeneration_; }

  Measurements measurements_;
  AdaptiveMeasurements* last_ = nullptr;  // compared only, never used
  AuthSession& session_;
  std::optional<State> state_;
  std::uint64_t timerGeneration_ = 0;
};

}  // namespace kalo::app
