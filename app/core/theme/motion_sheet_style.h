#pragma once

#include "app/core/motion/reduced_motion.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kalo::app {

// How a modal bottom sheet slides: 310 ms up and 240 ms down, or at once
// while the desktop turns animations off.
struct SheetMotion {
  int openMs = 0;
  int closeMs = 0;
  bool operator==(const SheetMotion&) const = default;
};
SheetMotion motionSheetStyleOf(bool reducedMotion);

// The sheets' motion for the views, following the desktop's setting.
class SheetMotionStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int openMs READ openMs NOTIFY changed)
  Q_PROPERTY(int closeMs READ closeMs NOTIFY changed)

 public:
  explicit SheetMotionStyle(QObject* parent = nullptr) : QObject(parent) {
    connect(&ReducedMotion::instance(), &ReducedMotion::changed, this, &SheetMotionStyle::changed);
  }
  int openMs() const { return motionSheetStyleOf(ReducedMotion::instance().on()).openMs; }
  int closeMs() const { return motionSheetStyleOf(ReducedMotion::instance().on()).closeMs; }

 signals:
  void changed();
};

}  // namespace kalo::app
