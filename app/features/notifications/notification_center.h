#pragma once

// The notification centre, as a stand-in until the real one lands here: it
// keeps the name and interface its callers use and does the least they rely
// on.

#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace kalo::app {

// A clicked desktop notification: what it asks the home to do, and where.
struct NoticeTap {
  std::optional<QString> action;
  std::optional<QString> url;
  bool operator==(const NoticeTap&) const = default;
};

// Brings the service's notices to the desktop for the bound account and
// hands their clicks to the home screen (`taps`).
class NotificationCenter : public QObject {
  Q_OBJECT
 public:
  ~NotificationCenter() override = default;
  // Binds the centre to the signed-in account.
  virtual QCoro::Task<> attach(AuthAuthenticated session);
  virtual QCoro::Task<> detach() { co_return; }
  // The click that arrived while nobody listened (the one that launched
  // the app); taken once.
  virtual std::optional<NoticeTap> takePendingTap() { return std::nullopt; }
  // The one question about the desktop's permission for notices.
  virtual QCoro::Task<> askOnce(AuthState session);
  // A notice poll now, not awaited, while an account is bound.
  virtual QCoro::Task<> pollNow() { co_return; }

 signals:
  // The tap stream: every click on a notice.
  void taps(const kalo::app::NoticeTap& tap);
};
extern const Provider<NotificationCenter> notificationCenterProvider;

}  // namespace kalo::app
