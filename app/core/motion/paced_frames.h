#pragma once

// Frames for the animations that run for as long as they are on screen
// (the connect button's loop, the assistant bubble's rings): one clock per
// window steps them all on the same tick, kPerSecond times a second, so
// that two of them cost the window the frames of one. The clock runs only
// while one of them runs and the window can be seen: hidden (the tray),
// minimised or closed, nothing ticks, and on show the motion goes on from
// where it stopped.

#include <QtQml/qqmlregistration.h>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>

#include <vector>

class QQuickWindow;

namespace kalo::app {

class PacedFrames;

// The clock of one window. Made with the window's first `PacedFrames`,
// owned by the window.
class WindowPace : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPerSecond = 30;
  // The longest step one tick takes: after a stall the motion goes on
  // rather than leaping.
  static constexpr double kLongestStepMs = 250;

  static WindowPace* of(QQuickWindow* window);

  // Whether the window can be seen: shown, not minimised, exposed.
  bool shown() const;

  void join(PacedFrames* frames);
  void leave(PacedFrames* frames);
  // A member's `running` changed.
  void check();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit WindowPace(QQuickWindow* window);
  // Follows the window's being shown or not: its members and the clock.
  void follow();
  void tick();

  QQuickWindow* window_;
  bool shown_ = false;
  std::vector<QPointer<PacedFrames>> members_;
  QTimer timer_;
  QElapsedTimer sinceTick_;
};

// One paced animation in QML: `triggered` comes on each tick of its
// window's clock while `running` is set and the window can be seen
// (`active`), with the milliseconds since the tick before.
class PacedFrames : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(bool active READ active NOTIFY activeChanged)

 public:
  explicit PacedFrames(QQuickItem* parent = nullptr);
  ~PacedFrames() override;

  bool running() const { return running_; }
  void setRunning(bool running);
  bool active() const { return active_; }

 signals:
  void runningChanged();
  void activeChanged();
  void triggered(double elapsedMs);

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  friend class WindowPace;
  void setWindowPace(WindowPace* pace);
  void updateActive();

  bool running_ = false;
  bool active_ = false;
  QPointer<WindowPace> pace_;
};

}  // namespace kalo::app
