#include "app/features/android_auto/tray/desktop_tray.h"

#include "app/core/storage/preferences.h"

namespace kalo::app {

DesktopTray& DesktopTray::instance() {
  static DesktopTray tray;
  return tray;
}

QCoro::Task<> DesktopTray::initialize() {
  std::shared_ptr<Preferences> store = Preferences::openDefault();
  std::optional<Preferences::Value> choice = store ? store->get(kMinimizeToTrayKey) : std::nullopt;
  if (choice && choice->is_boolean()) minimizeToTray_ = choice->get<bool>();
  ready_ = false;  // no tray icon yet
  co_return;
}

void DesktopTray::update(std::optional<AutoStatus> status) {
  if (status == status_) return;
  status_ = status;
  refresh();
}

}  // namespace kalo::app
