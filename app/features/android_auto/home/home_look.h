#pragma once

// The rules that turn the home's state into what its screen shows: the
// status and failure lines, whether the connect button has an action in
// each layout, what the action row offers and the route label. A pure
// function of a few facts, in the current language.

#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/android_auto/connection/traffic_tracker.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/routes/route_snapshot.h"

#include <QString>

#include <memory>
#include <optional>

namespace kalo::app {

// What the screen is drawn from.
struct HomeFacts {
  std::optional<AutoStatus> status;
  bool fetchingProfile = false;
  bool busy = false;
  bool closing = false;
  bool grannyMode = false;
  bool advanced = false;
  std::optional<HomeFailure> failure{};
  std::optional<ContainerRoute> selected{};      // the running connection's manual route
  std::shared_ptr<const TrafficView> traffic{};  // the live traffic view

  static HomeFacts of(const AutoHomeState& home);
};

struct HomeLook {
  // The status line.
  QString statusText;
  bool lineFailure = false;  // a failure replaces the status text (normal layout)
  QString lineText;
  QString statusKey;  // a change plays the line's entrance again
  bool dotGreen = false;
  QString failureMessage;
  bool connecting = false;
  bool unsettled = true;  // none, connecting or disconnecting

  // The connect button's action in the normal and the simplified layout.
  bool buttonEnabled = false;
  bool simpleButtonEnabled = false;
  bool simplePressCancels = false;

  // The action row.
  bool showCancel = false;
  bool showHelp = false;
  bool showRetry = false;
  bool showSupport = false;
  bool showCopy = false;
  bool controlsEnabled = true;       // every control, off while closing
  QString actionKey;                 // a change plays the row's entrance again
  bool compactShowsActions = false;  // compact controls: the row, not the status line
  bool actionRowOptional = false;    // nothing a small screen must show

  // The route label, while connected.
  bool routeShown = false;
  QString routeCountry;
  QString routeCountryName;
  QString routeTechnology;
  bool routeSeveral = false;
};

HomeLook homeLook(const HomeFacts& facts);

}  // namespace kalo::app
