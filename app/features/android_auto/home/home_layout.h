#pragma once

// The home screen's measures: when a window counts as a small screen, the
// status line's height and the connect button's sides in each layout. Pure
// functions of the window and the text scale, shared by the view (as the
// QML singleton `HomeLayout`) and its tests.

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kalo::app {

namespace home_layout {

// The shortest side is under 600 and the width is under 375, the height
// under 720, or the text scale turns 16 px into more than 20.
bool smallScreen(double width, double height, double textScale);
// The larger of 40 and 2.6 × the scaled size of 15 px.
double statusLineHeight(double textScale);
// The side of the connect button in Auto mode: 264, or on a small screen
// min(0.26 × height, 0.58 × width).
double autoButtonSide(bool small, double width, double height);
// The Advanced content turns compact under 320 px of height, or under
// 490 px on a small screen.
bool advancedCompact(double availableHeight, bool small);
// The side of the connect button in Advanced mode: 0.28 × the available
// height, within 48 and 150.
double advancedButtonSide(double availableHeight);

}  // namespace home_layout

class HomeLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // The text scale of this desktop: the app draws its texts at their sizes.
  Q_INVOKABLE double textScale() const { return 1.0; }
  Q_INVOKABLE bool smallScreen(double width, double height, double textScale) const {
    return home_layout::smallScreen(width, height, textScale);
  }
  Q_INVOKABLE double statusLineHeight(double textScale) const { return home_layout::statusLineHeight(textScale); }
  Q_INVOKABLE double autoButtonSide(bool small, double width, double height) const {
    return home_layout::autoButtonSide(small, width, height);
  }
  Q_INVOKABLE bool advancedCompact(double availableHeight, bool small) const {
    return home_layout::advancedCompact(availableHeight, small);
  }
  Q_INVOKABLE double advancedButtonSide(double availableHeight) const {
    return home_layout::advancedButtonSide(availableHeight);
  }
};

}  // namespace kalo::app
