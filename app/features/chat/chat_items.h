#pragma once

// The chats' own painted and text items: a JPEG photo from its bytes, the
// spreading rings around the assistant mark, and a message's text with its
// https links made tappable.

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>

#include <array>

namespace kalo::app {

// A photo decoded from its encoded bytes, drawn fitted inside the item (the
// whole picture, no cropping) or, with `crop`, filling it and cut to it.
// Decoded once per change of the bytes.
class JpegPicture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY bytesChanged)
  Q_PROPERTY(bool crop MEMBER crop_ NOTIFY cropChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY bytesChanged)
  // Width over height of the decoded picture; 0 while there is none.
  Q_PROPERTY(double aspect READ aspect NOTIFY bytesChanged)

 public:
  explicit JpegPicture(QQuickItem* parent = nullptr);
  const QByteArray& bytes() const { return bytes_; }
  void setBytes(const QByteArray& bytes);
  bool loaded() const { return !image_.isNull(); }
  double aspect() const { return image_.isNull() ? 0.0 : double(image_.width()) / image_.height(); }
  void paint(QPainter* painter) override;

 signals:
  void bytesChanged();
  void cropChanged();

 private:
  QByteArray bytes_;
  QImage image_;
  bool crop_ = false;
};

// The two rings around the tappable assistant mark at `phase` (0 to 1): for
// t = phase and then (phase + 0.5) mod 1, a 1.2 px circle of 0xFF9FE0FF at
// opacity 0.32 × (1 − t)², radius S / 2 − 11 + 1 + 9 × easeOutCubic(t),
// S being the canvas's shorter side. Only this item repaints as the phase
// runs; `advance` runs it, one turn in 2400 ms.
class ZoometWavePainter : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double phase READ phase WRITE setPhase NOTIFY phaseChanged)

 public:
  struct Ring {
    double radius;
    double opacity;
  };
  static constexpr QRgb kColour = 0xFF9FE0FF;
  static constexpr double kStroke = 1.2;
  static std::array<Ring, 2> rings(double shorterSide, double phase);

  static constexpr double kTurnMs = 2400;

  explicit ZoometWavePainter(QQuickItem* parent = nullptr);
  double phase() const { return phase_; }
  void setPhase(double phase);
  Q_INVOKABLE void advance(double ms);
  void paint(QPainter* painter) override;

 signals:
  void phaseChanged();

 private:
  double phase_ = 0;
};

// The assistant mark's face, `size` px, drawn `margin` px inside the item
// so that its shadow has room: a 1 px border of 0x8D9BAEFF around a
// gradient of 0xFF7558F3, 0xFF5144D8 and 0xFF2655BE from the top-left
// corner to the bottom-right one; a circle with the shadow 0x4D5139C5 at
// (0, 5) blurred 16 when `round`, else a square rounded at 0.34 × size
// without one. The glyph goes over it.
class ZoometMarkFace : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double size MEMBER size_ NOTIFY lookChanged)
  Q_PROPERTY(double margin MEMBER margin_ NOTIFY lookChanged)
  Q_PROPERTY(bool round MEMBER round_ NOTIFY lookChanged)

 public:
  static constexpr QRgb kBorder = 0x8D9BAEFF;
  static constexpr std::array<QRgb, 3> kGradient{0xFF7558F3, 0xFF5144D8, 0xFF2655BE};
  static constexpr QRgb kShadow = 0x4D5139C5;

  explicit ZoometMarkFace(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

 signals:
  void lookChanged();

 private:
  double size_ = 62;
  double margin_ = 0;
  bool round_ = false;
};

// A chat bubble's body: rounded by `radius` at every corner but the one
// nearest its speaker, at the bottom; the user's on the accent gradient at
// the right, the assistant's dark with a faint border at the left.
class BubbleBackground : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool user MEMBER user_ NOTIFY lookChanged)
  Q_PROPERTY(double radius MEMBER radius_ NOTIFY lookChanged)

 public:
  static constexpr std::array<QRgb, 2> kUserGradient{0xFF6239EC, 0xFF2655BE};
  static constexpr QRgb kAssistantFill = 0xE61C1641;
  static constexpr QRgb kAssistantBorder = 0x1FFFFFFF;

  explicit BubbleBackground(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

 signals:
  void lookChanged();

 private:
  bool user_ = false;
  double radius_ = 18;
};

// A message's text for a Text item in its styled format: every plain run
// escaped, so that markup from the service reads as text, and every link
// run an anchor whose target is its index (the Text item underlines it in
// its link colour); `open` opens that link outside the app.
class LinkedTextModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QColor linkColour READ linkColour WRITE setLinkColour NOTIFY textChanged)
  Q_PROPERTY(QString styled READ styled NOTIFY textChanged)

 public:
  explicit LinkedTextModel(QObject* parent = nullptr);
  const QString& text() const { return text_; }
  void setText(const QString& text);
  const QColor& linkColour() const { return linkColour_; }
  void setLinkColour(const QColor& colour);
  // The text as rich text for the view: every run escaped, white space
  // kept as it stands, and each link an anchor whose target is its run's
  // index, in the link colour.
  QString styled() const;
  // Opens the link whose anchor target is `target`; other targets open
  // nothing.
  Q_INVOKABLE void open(const QString& target) const;

 signals:
  void textChanged();

 private:
  QString text_;
  QColor linkColour_;
};

}  // namespace kalo::app
