#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace kalo::app {

struct LicenceEntry {
  QString package;
  QString text;
};

// The app's licence registry: sources are registered at start and produce
// their entries only when a licence page asks for them.
class LicenceRegistry {
 public:
  using Source = std::function<std::vector<LicenceEntry>()>;
  static void add(Source source);
  static std::vector<LicenceEntry> entries();  // runs every source, in order
  static void clearForTests();
};

// The entries of the data sets that ship with the app.
std::vector<LicenceEntry> shippedDataLicences();

}  // namespace kalo::app
