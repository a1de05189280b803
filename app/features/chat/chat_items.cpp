/*
 * Paints the chats' pictures, rings, mark and bubbles, and turns message text into rich text with
 * links. The painted items keep their look in plain fields, and a change of those that matter asks
 * for a repaint, so painting works from the fields alone. The text model cuts its text into parts
 * both when it builds the anchors and when a link is opened; the part's index ties the two
 * together, so both must cut the same text the same way.
 */
#include "app/features/chat/chat_items.h"

#include "app/core/async/detached.h"
#include "app/core/telegram/open_bot.h"
#include "app/core/theme/soft_blur.h"
#include "app/features/chat/linked_text.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kalo::app {
namespace {

// Fast at first, then slowing: 0 gives 0, 0.5 gives 0.875 and 1 gives 1.
double easeOutCubic(double t) {
  const double u = 1 - t;
  return 1 - u * u * u;
}

}  // namespace

JpegPicture::JpegPicture(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void JpegPicture::setBytes(const QByteArray& bytes) {
  if (bytes == bytes_) return;
  bytes_ = bytes;
  // Bytes that cannot be decoded leave a null image: `loaded` is then false, `aspect` is 0 and
  // nothing is painted.
  image_ = bytes.isEmpty() ? QImage() : QImage::fromData(bytes);
  update();
  emit bytesChanged();
}

void JpegPicture::paint(QPainter* painter) {
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  const QSizeF room(width(), height());
  // A 4000 × 3000 picture in a 200 × 200 item becomes 200 × 150 with 25 px free above and below;
  // with `crop` it becomes about 267 × 200 and starts about 33 px left of the item.
  const QSizeF picture =
      QSizeF(image_.size()).scaled(room, crop_ ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  const QRectF target((room.width() - picture.width()) / 2, (room.height() - picture.height()) / 2, picture.width(),
                      picture.height());
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  // A cropped picture is larger than the item, and the clip cuts off what would otherwise be drawn
  // over its neighbours.
  painter->setClipRect(QRectF(QPointF(0, 0), room));
  painter->drawImage(target, image_);
}

std::array<ZoometWavePainter::Ring, 2> ZoometWavePainter::rings(double shorterSide, double phase) {
  std::array<Ring, 2> out{};
  // The second ring runs half a turn ahead, so one is always fading while the other spreads. With
  // a shorter side of 62 and phase 0.25, the rings have radius 26.2 at opacity 0.18 and radius
  // 29.9 at opacity 0.02.
  const double ts[2] = {phase, std::fmod(phase + 0.5, 1.0)};
  for (int i = 0; i < 2; ++i) {
    const double t = ts[i];
    out[std::size_t(i)] = Ring{shorterSide / 2 - 11 + 1 + 9 * easeOutCubic(t), 0.32 * (1 - t) * (1 - t)};
  }
  return out;
}

ZoometWavePainter::ZoometWavePainter(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void ZoometWavePainter::setPhase(double phase) {
  if (phase == phase_) return;
  phase_ = phase;
  update();
  emit phaseChanged();
}

void ZoometWavePainter::advance(double ms) {
  const double next = phase_ + ms / kTurnMs;
  // Taking off the whole turns keeps the phase at 0 or above and below 1, however long the step
  // was: 0.9 and 480 ms make 1.1, which becomes 0.1.
  setPhase(next - std::floor(next));
}

void ZoometWavePainter::paint(QPainter* painter) {
  const QPointF centre(width() / 2, height() / 2);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(Qt::NoBrush);
  for (const Ring& ring : rings(std::min(width(), height()), phase_)) {
    QColor colour = QColor::fromRgba(kColour);
    colour.setAlphaF(float(ring.opacity));
    painter->setPen(QPen(colour, kStroke));
    painter->drawEllipse(centre, ring.radius, ring.radius);
  }
}

ZoometMarkFace::ZoometMarkFace(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // The properties write their fields directly, with no setter that could call `update`, so the
  // signal has to bring the repaint.
  connect(this, &ZoometMarkFace::lookChanged, this, [this] { update(); });
}

void ZoometMarkFace::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const QRectF box(margin_, margin_, size_, size_);
  QPainterPath shape;
  if (round_) {
    shape.addEllipse(box);
  } else {
    shape.addRoundedRect(box, 0.34 * size_, 0.34 * size_);
  }
  if (round_) {
    // The shadow goes first, so that the face painted afterwards covers all of it but the part
    // that sticks out.
    paintBlurred(*painter, shape.boundingRect().translated(0, 5), blurSigma(16), [&shape](QPainter& p) {
      p.setRenderHint(QPainter::Antialiasing);
      p.fillPath(shape.translated(0, 5), QColor::fromRgba(kShadow));
    });
  }
  QLinearGradient fill(box.topLeft(), box.bottomRight());
  fill.setColorAt(0, QColor::fromRgba(kGradient[0]));
  fill.setColorAt(0.5, QColor::fromRgba(kGradient[1]));
  fill.setColorAt(1, QColor::fromRgba(kGradient[2]));
  painter->fillPath(shape, fill);
  // The border lies inside the box, 1 px wide.
  QPainterPath inner;
  // A pen is centred on its path, so a 1 px border needs its path half a pixel inside the box. The
  // corner radius shrinks by the same half: 21.08 becomes 20.58 at size 62.
  const QRectF edge = box.adjusted(0.5, 0.5, -0.5, -0.5);
  if (round_) {
    inner.addEllipse(edge);
  } else {
    inner.addRoundedRect(edge, 0.34 * size_ - 0.5, 0.34 * size_ - 0.5);
  }
  painter->strokePath(inner, QPen(QColor::fromRgba(kBorder), 1));
}

BubbleBackground::BubbleBackground(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &BubbleBackground::lookChanged, this, [this] { update(); });
}

void BubbleBackground::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(0, 0, width(), height()).adjusted(0.5, 0.5, -0.5, -0.5);
  // A radius above half of either side would make neighbouring corners overlap. A bubble 20 px
  // high has a box of 19, so its corners stop at 9.5; the sharp corner never exceeds the others.
  const double r = std::min({radius_, box.width() / 2, box.height() / 2});
  const double sharp = std::min(4.0, r);
  // Corners clockwise from the top left; the speaker's bottom corner sharp.
  const double tl = r, tr = r, br = user_ ? sharp : r, bl = user_ ? r : sharp;
  QPainterPath path;
  path.moveTo(box.left() + tl, box.top());
  path.lineTo(box.right() - tr, box.top());
  // Qt counts angles anticlockwise from three o'clock, so a start at 90 with a sweep of −90 runs
  // clockwise from the top to the right. Each arc must begin where the line before it ends.
  path.arcTo(box.right() - 2 * tr, box.top(), 2 * tr, 2 * tr, 90, -90);
  path.lineTo(box.right(), box.bottom() - br);
  path.arcTo(box.right() - 2 * br, box.bottom() - 2 * br, 2 * br, 2 * br, 0, -90);
  path.lineTo(box.left() + bl, box.bottom());
  path.arcTo(box.left(), box.bottom() - 2 * bl, 2 * bl, 2 * bl, 270, -90);
  path.lineTo(box.left(), box.top() + tl);
  path.arcTo(box.left(), box.top(), 2 * tl, 2 * tl, 180, -90);
  path.closeSubpath();
  if (user_) {
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, QColor::fromRgba(kUserGradient[0]));
    fill.setColorAt(1, QColor::fromRgba(kUserGradient[1]));
    painter->fillPath(path, fill);
  } else {
    painter->fillPath(path, QColor::fromRgba(kAssistantFill));
    painter->strokePath(path, QPen(QColor::fromRgba(kAssistantBorder), 1));
  }
}

LinkedTextModel::LinkedTextModel(QObject* parent) : QObject(parent) {}

void LinkedTextModel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  emit textChanged();
}

void LinkedTextModel::setLinkColour(const QColor& colour) {
  if (colour == linkColour_) return;
  linkColour_ = colour;
  emit textChanged();
}

QString LinkedTextModel::styled() const {
  // Rich text rather than the lighter styled text, which folds runs of
  // spaces and ignores line breaks; pre-wrap keeps both and still wraps.
  QString out = QStringLiteral("<span style=\"white-space: pre-wrap\">");
  const QString colour = linkColour_.isValid() ? linkColour_.name(QColor::HexRgb) : QStringLiteral("#0a84ff");
  const std::vector<TextPart> parts = LinkedText::parts(text_);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Escaping comes before the anchor is put around the run, so markup in the message cannot end
    // the anchor or open a tag. The three arguments below are filled in one pass, so a "%1" within
    // the message stays as it is.
    const QString run = parts[i].text.toHtmlEscaped();
    if (parts[i].uri) {
      out += QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: underline\">%3</a>")
                 .arg(QString::number(i), colour, run);
    } else {
      out += run;
    }
  }
  return out + QStringLiteral("</span>");
}

void LinkedTextModel::open(const QString& target) const {
  bool ok = false;
  const qsizetype index = target.toLongLong(&ok);
  const std::vector<TextPart> parts = LinkedText::parts(text_);
  // The target comes back from the view as text: one that is no number, lies outside the parts or
  // names a plain run ends here.
  if (!ok || index < 0 || std::size_t(index) >= parts.size() || !parts[std::size_t(index)].uri) return;
  const QUrl uri = *parts[std::size_t(index)].uri;
  runDetached("Opening a chat link", [uri]() -> QCoro::Task<> { co_await openLinkOutside(uri); });
}

}  // namespace kalo::app
