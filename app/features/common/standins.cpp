/*
 * Builds the objects behind the session gate and reads their stored choices. The session and
 * privacy providers run restore or load before handing their notifier out, so its first reader
 * finds a settled state instead of the initial one. The tunnel and tray are process-wide instances
 * made on first use, outside the provider container.
 */
#include "app/features/common/standins.h"

#include "app/core/storage/preferences.h"

namespace kalo::app {

const Provider<AuthNotifier> authNotifierProvider{[](ProviderContainer&) {
  auto notifier = std::make_unique<AuthNotifier>();
  notifier->restore();
  return notifier;
}};

void PrivacyNoticeState::load() {
  std::shared_ptr<Preferences> store = Preferences::openDefault();
  std::optional<Preferences::Value> value = store ? store->get("app_privacy_notice_v1") : std::nullopt;
  // Loading ends whatever the store holds; no store, no value or a value that is not a boolean
  // counts as not accepted.
  setState(PrivacyChoice{false, value && value->is_boolean() && value->get<bool>()});
}

// The state changes before the write, so acceptance holds for this run even when no store opens.
void PrivacyNoticeState::accept() {
  setState(PrivacyChoice{false, true});
  if (std::shared_ptr<Preferences> store = Preferences::openDefault()) store->set("app_privacy_notice_v1", true);
}

const Provider<PrivacyNoticeState> privacyNoticeProvider{[](ProviderContainer&) {
  auto state = std::make_unique<PrivacyNoticeState>();
  state->load();
  return state;
}};

ServiceTunnel& ServiceTunnel::instance() {
  static ServiceTunnel tunnel;
  return tunnel;
}

DesktopTray& DesktopTray::instance() {
  static DesktopTray tray;
  return tray;
}

QCoro::Task<> DesktopTray::initialize() {
  std::shared_ptr<Preferences> store = Preferences::openDefault();
  std::optional<Preferences::Value> choice = store ? store->get("brio_minimize_to_tray") : std::nullopt;
  // Anything but a stored boolean leaves the default, true.
  if (choice && choice->is_boolean()) minimizeToTray_ = choice->get<bool>();
  ready_ = false;  // no tray icon yet
  co_return;
}

const Provider<AutoVpn> autoVpnProvider{[](ProviderContainer&) { return std::make_unique<AutoVpn>(); }};
const Provider<NotificationCenter> notificationCenterProvider{
    [](ProviderContainer&) { return std::make_unique<NotificationCenter>(); }};

}  // namespace kalo::app
