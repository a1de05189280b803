#pragma once

// The channel on which the desktop host wakes the app, and its methods.

namespace kalo::app {

inline constexpr char kDesktopWakeChannel[] = "app.kalo.brio/desktop_wake";
inline constexpr char kWakeMethod[] = "wake";
inline constexpr char kRouteChangedMethod[] = "routeChanged";

}  // namespace kalo::app
