#pragma once

#include <QString>

namespace kalo::app {

// What the build says about the app: names and version, set by CMake.
struct AppInfo {
  static QString company();  // names the per-user data folder, with the product
  static QString product();
  static QString productVersion();  // version "+" build, e.g. "0.3.20+71"
  static QString version();         // the text before the first "+"
  static QString build();           // after it, up to any further "+"; empty without one
  // The per-user folder of the preferences and the secure store.
  static QString dataFolder();
};

}  // namespace kalo::app
