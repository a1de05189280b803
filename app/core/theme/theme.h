#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

namespace kalo::app {

// The colours and the font the views draw with, in one place; the views
// read them as the QML singleton `Theme`. Colours are ARGB.
class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor background READ background CONSTANT)
  Q_PROPERTY(QColor text READ text CONSTANT)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor warning READ warning CONSTANT)
  Q_PROPERTY(QColor panel READ panel CONSTANT)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)

 public:
  static constexpr QRgb kBackground = 0xFF0B1020;  // the window behind every screen
  static constexpr QRgb kText = 0xFFFFFFFF;
  static constexpr QRgb kAccent = 0xFF9FE0FF;   // text buttons, and the keyboard focus
  static constexpr QRgb kWarning = 0xFFFFB4A8;  // a failure's message line
  static constexpr QRgb kPanel = 0x0FFFFFFF;    // a faint panel on the background
  static constexpr char kFontFamily[] = "Inter";

  using QObject::QObject;

  QColor background() const { return QColor::fromRgba(kBackground); }
  QColor text() const { return QColor::fromRgba(kText); }
  QColor accent() const { return QColor::fromRgba(kAccent); }
  QColor warning() const { return QColor::fromRgba(kWarning); }
  QColor panel() const { return QColor::fromRgba(kPanel); }
  QString fontFamily() const { return QString::fromLatin1(kFontFamily); }
};

}  // namespace kalo::app
