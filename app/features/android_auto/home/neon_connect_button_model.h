#pragma once

// The connect button's state: its animation values, the rules of press and
// hold, and the values of each frame that the rim, emblem and lightning are
// drawn with. It starts and stops nothing itself: the home gives it the
// status and whether there is an action, and hears `pressed`.

#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/android_auto/home/animation_value.h"

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>

#include <functional>
#include <optional>

namespace kalo::app {

class ReducedMotion;
class WindowLifecycle;

// Sends a haptic through a plain connection controller of its own (not the
// session's), without waiting; failures are dropped.
void sendConnectionHaptic(ConnectionHaptic kind);

class NeonConnectButtonModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT

 public:
  // The status as QML sees it; `Absent` while it is not known yet.
  enum class Status { Absent, Connected, Connecting, Disconnected, Disconnecting };
  Q_ENUM(Status)

 private:
  Q_PROPERTY(Status status READ status WRITE setStatus NOTIFY statusChanged)
  // Whether there is an action: without one the button is disabled.
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY statusChanged)
  Q_PROPERTY(bool holding READ holding NOTIFY holdingChanged)
  Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY reducedMotionChanged)
  Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY accessibleNameChanged)
  // The emblem picture, or empty while the app has none.
  Q_PROPERTY(QString emblemSource READ emblemSource CONSTANT)
  // Something moves: the window steps `advance` on every frame while true.
  Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)
  // The frame's values for the rim and the emblem.
  Q_PROPERTY(qreal phase READ phase NOTIFY motionChanged)
  Q_PROPERTY(qreal breath READ breath NOTIFY motionChanged)
  Q_PROPERTY(qreal engagement READ engagement NOTIFY motionChanged)
  Q_PROPERTY(qreal heat READ heat NOTIFY motionChanged)
  Q_PROPERTY(QColor tint READ tint NOTIFY motionChanged)
  Q_PROPERTY(qreal emblemScale READ emblemScale NOTIFY motionChanged)
  // The lightning's value, apart from the rest so that it alone repaints.
  Q_PROPERTY(qreal spark READ spark NOTIFY sparkChanged)

 public:
  struct Sources {
    ReducedMotion* reducedMotion;  // the desktop's animations setting
    WindowLifecycle* lifecycle;    // in front or not
    std::function<void(ConnectionHaptic)> haptic;
  };
  static Sources appSources();

  static constexpr char kEmblemResource[] = ":/assets/images/kalo_neon_mark.png";

  // For QML: the first status and action are those set while the element is
  // built.
  explicit NeonConnectButtonModel(QObject* parent = nullptr);
  NeonConnectButtonModel(std::optional<AutoStatus> status, bool enabled, Sources sources, QObject* parent = nullptr);
  ~NeonConnectButtonModel() override;

  void classBegin() override;
  void componentComplete() override;

  std::optional<AutoStatus> autoStatus() const { return status_; }
  void setAutoStatus(std::optional<AutoStatus> status);
  Status status() const { return statusOf(status_); }
  // The status as QML sees it.
  static Status statusOf(const std::optional<AutoStatus>& status);
  void setStatus(Status status);
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool connected() const { return status_ == AutoStatus::connected; }
  bool holding() const { return holding_; }
  bool reducedMotion() const { return reducedMotion_; }
  QString accessibleName() const;
  QString emblemSource() const;
  bool animating() const;

  qreal phase() const;
  qreal breath() const;
  qreal engagement() const { return engagement_.value(); }
  qreal heat() const;
  QColor tint() const;
  qreal emblemScale() const;
  qreal spark() const { return spark_.value(); }

  // The animation values themselves, for tests.
  const AnimationValue& loop() const { return loop_; }
  const AnimationValue& blaze() const { return blaze_; }
  const AnimationValue& hold() const { return hold_; }

  // A click, tap, Enter, Space or accessibility tap.
  Q_INVOKABLE void press() { press(false); }
  // A touch or pen went down: a long press must end in the same status.
  Q_INVOKABLE void pointerDown() { downStatus_ = status_; }
  Q_INVOKABLE void beginHold();
  Q_INVOKABLE void endHold();
  // Moves time on by `ms`.
  Q_INVOKABLE void advance(double ms);

 signals:
  // The action: the home connects or disconnects.
  void pressed();
  void statusChanged();
  void enabledChanged();
  void holdingChanged();
  void reducedMotionChanged();
  void accessibleNameChanged();
  void animatingChanged();
  void motionChanged();
  void sparkChanged();

 private:
  void build();
  void press(bool fromHold);
  void readReducedMotion();
  void syncMotion();
  void sparkCompleted();
  void lifecycleChanged(bool resumed);
  bool engaged() const;
  double statusHeat() const;
  bool paused() const;
  double sine() const;
  void haptic(ConnectionHaptic kind) const;
  void checkAnimating();

  Sources sources_;
  std::optional<AutoStatus> status_;
  bool enabled_ = false;
  bool built_ = false;
  bool reducedMotion_ = false;
  bool holding_ = false;
  std::optional<AutoStatus> downStatus_;  // at the last touch or pen going down
  bool animating_ = false;

  AnimationClock clock_;
  // Destroyed in the reverse order: the hold first, the loop last.
  AnimationValue loop_{clock_, 6400};
  AnimationValue engagement_{clock_, 260};
  AnimationValue blaze_{clock_, 1100};
  AnimationValue spark_{clock_, 780};
  AnimationValue hold_{clock_, 2000};
};

}  // namespace kalo::app
