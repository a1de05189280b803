#pragma once

// Minimal stand-ins for neighbours of the session gate that are not built
// yet: the session notifier, the privacy choice, the fallback service
// tunnel, the tray, the connection controller and the notification centre.
// Each keeps the name and interface its callers use and does the least
// they rely on; each is replaced by the real one when that lands.

#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"

#include <QCoroTask>
#include <QObject>

#include <optional>

namespace kalo::app {

// The session notifier: the current AuthState and the two actions of the
// saved-session screen. The stand-in has no saved session to restore.
class AuthNotifier : public StateNotifier<AuthState> {
 public:
  AuthNotifier() : StateNotifier<AuthState>(AuthInitial{}) {}
  virtual void restore() { setState(AuthUnauthenticated{}); }
  virtual void retrySavedSession() {
    setState(AuthInitial{});
    restore();
  }
  virtual void logout() { setState(AuthUnauthenticated{}); }

 protected:
  using StateNotifier<AuthState>::setState;
};
extern const Provider<AuthNotifier> authNotifierProvider;

// The privacy choice, loaded asynchronously from "app_privacy_notice_v1".
struct PrivacyChoice {
  bool loading = true;
  bool accepted = false;
  bool operator==(const PrivacyChoice&) const = default;
};
class PrivacyNoticeState : public StateNotifier<PrivacyChoice> {
 public:
  PrivacyNoticeState() : StateNotifier<PrivacyChoice>(PrivacyChoice{}) {}
  virtual void load();
  virtual void accept();  // true at once, then stored

 protected:
  using StateNotifier<PrivacyChoice>::setState;
};
extern const Provider<PrivacyNoticeState> privacyNoticeProvider;

// The fallback service tunnel: there is none yet, so every step is done at once.
class ServiceTunnel {
 public:
  virtual ~ServiceTunnel() = default;
  static ServiceTunnel& instance();
  virtual QCoro::Task<> ensureStarted() { co_return; }
  virtual QCoro::Task<> resume() { co_return; }
  virtual QCoro::Task<> stop() { co_return; }
};

// The tray and window controller: without a tray it stays not ready, so
// `refresh` does nothing.
class DesktopTray {
 public:
  virtual ~DesktopTray() = default;
  static DesktopTray& instance();
  virtual QCoro::Task<> initialize();
  virtual void refresh() {}
  bool ready() const { return ready_; }

 protected:
  bool ready_ = false;
  bool minimizeToTray_ = true;
};

// The connection controller's stop.
class AutoVpn {
 public:
  virtual ~AutoVpn() = default;
  virtual QCoro::Task<> stop() { co_return; }
};
extern const Provider<AutoVpn> autoVpnProvider;

// The notification centre's detach.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual QCoro::Task<> detach() { co_return; }
};
extern const Provider<NotificationCenter> notificationCenterProvider;

}  // namespace kalo::app
