// Commands that reach the home from elsewhere: the tray, the host, the
// account sheet and notices. Least forms until the home's commands land
// here: each does nothing yet.
#include "app/features/android_auto/home/auto_home_state.h"

namespace kalo::app {

QCoro::Task<> AutoHomeState::desktopCommand(AutoStatus) { co_return; }

QCoro::Task<> AutoHomeState::quitDesktop() { co_return; }

QCoro::Task<> AutoHomeState::desktopWake() { co_return; }

void AutoHomeState::routeChanged() {}

void AutoHomeState::setGrannyMode(bool) {}

QCoro::Task<> AutoHomeState::onNoticeTap(std::optional<NoticeTap>) { co_return; }

}  // namespace kalo::app
