// Commands that reach the home from elsewhere: the tray, the host, the
// account sheet, notices and the view's mode button. Those of the tray, the
// host, the account sheet and notices are least forms until the home's
// commands land here: each does nothing yet.
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/home/auto_home_state.h"

namespace kalo::app {

void AutoHomeState::setAdvanced(bool on) {
  if (!mounted()) return;
  advanced_ = on;
  emit changed();
  if (std::optional<AuthAuthenticated> auth = session()) {
    if (std::shared_ptr<Preferences> store = openPreferences_()) store->set(advancedKey(auth->account().id), on);
  }
  if (on) run("The container poll", [this] { return pollContainer(true); });
}

QCoro::Task<> AutoHomeState::desktopCommand(AutoStatus) { co_return; }

QCoro::Task<> AutoHomeState::quitDesktop() { co_return; }

QCoro::Task<> AutoHomeState::desktopWake() { co_return; }

void AutoHomeState::routeChanged() {}

void AutoHomeState::setGrannyMode(bool) {}

QCoro::Task<> AutoHomeState::onNoticeTap(std::optional<NoticeTap>) { co_return; }

}  // namespace kalo::app
