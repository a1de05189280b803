#pragma once

#include "app/core/channel/method_channel.h"
#include "app/core/json/json_values.h"
#include "app/core/provider/provider_container.h"
#include "app/features/android_auto/connection/auto_profile.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace kalo::app {

// The connection status; the names are its text form.
enum class AutoStatus { connected, connecting, disconnected, disconnecting };
QString autoStatusName(AutoStatus status);
std::optional<AutoStatus> autoStatusByName(const QString& name);

// Haptic feedback kinds; only their names travel.
enum class ConnectionHaptic { connect, hold, shortTap, stop };
QString connectionHapticName(ConnectionHaptic kind);

// A failure of the connection controller's own, with a message for logs
// ("No active session", "Tunnel stopped", ...); the home screen shows its
// own text for these.
class AutoVpnStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A start that a stop ended ("Connection cancelled"): the user's cancel,
// no failure of the connection.
class AutoVpnCancelled : public AutoVpnStateError {
 public:
  AutoVpnCancelled() : AutoVpnStateError("Connection cancelled") {}
};

// The connection controller over the native channel "app.kalo.zuna/auto_vpn".
// Nothing answers that channel on the desktop: the desktop controller
// overrides the connection's own calls, and the rest fail or do nothing as
// each says.
class AutoVpn {
 public:
  static constexpr char kChannel[] = "app.kalo.zuna/auto_vpn";

  AutoVpn() : channel_(QString::fromLatin1(kChannel)) {}
  virtual ~AutoVpn() = default;
  AutoVpn(const AutoVpn&) = delete;
  AutoVpn& operator=(const AutoVpn&) = delete;

  // Hands the engine `profile`. True when the engine runs it or got it;
  // false when nothing was sent: not connected though `onlyIfConnected`
  // asked for that, or another start or a stop is under way.
  virtual QCoro::Task<bool> start(AutoProfile profile, bool onlyIfConnected = false);
  virtual QCoro::Task<> stop();
  virtual QCoro::Task<AutoStatus> status();
  // The statistics of the newest traffic frame, or none.
  virtual QCoro::Task<std::optional<Json>> connectionStats();
  // The exit country the native side finds for a route tag: a two-letter
  // code, or none; fails when no native side answers.
  virtual QCoro::Task<std::optional<QString>> activeRouteCountry(QString profile, QString tag);
  // Never fails for a missing native side or a platform error.
  virtual QCoro::Task<> connectionHaptic(ConnectionHaptic kind);
  virtual QCoro::Task<> revealApp();
  virtual QCoro::Task<> openExtensionSettings();

 protected:
  const MethodChannel& channel() const { return channel_; }

 private:
  MethodChannel channel_;
};

// The desktop connection controller, bound to the signed-in session.
extern const Provider<AutoVpn> autoVpnProvider;

}  // namespace kalo::app
