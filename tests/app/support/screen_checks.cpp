#include "tests/app/support/screen_checks.h"

#include <QFont>
#include <QGlyphRun>
#include <QRawFont>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>
#include <optional>
#include <utility>

namespace kalo::app::testing {

// Every character of every visible text under `item` that the fonts the
// text is drawn with cannot show: each would come out as a box. The text is
// laid out as the view lays it out, with its font and the toolkit's font
// fallback, and a glyph of index 0 is the font's "missing" box.
std::vector<std::string> missingGlyphs(QQuickItem* item) {
  std::vector<std::string> missing;
  if (item->isVisible() && item->inherits("QQuickText")) {
    const QString text = item->property("text").toString();
    const QFont font = item->property("font").value<QFont>();
    QSet<uint> checked;
    QString boxes;
    QSet<QString> fonts;
    for (uint codePoint : text.toUcs4()) {
      if (QChar::isSpace(codePoint) || checked.contains(codePoint)) continue;
      checked.insert(codePoint);
      const QString character = QString::fromUcs4(reinterpret_cast<const char32_t*>(&codePoint), 1);
      QTextLayout layout(character, font);
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      const QList<QGlyphRun> runs = layout.glyphRuns();
      bool shown = !runs.isEmpty();
      for (const QGlyphRun& run : runs) {
        const QList<quint32> glyphs = run.glyphIndexes();
        if (glyphs.isEmpty() || std::find(glyphs.begin(), glyphs.end(), 0u) != glyphs.end()) {
          shown = false;
          fonts.insert(run.rawFont().familyName());
        }
      }
      if (!shown) boxes += character;
    }
    if (!boxes.isEmpty()) {
      missing.push_back("\"" + boxes.toStdString() + "\" of \"" + text.toStdString() + "\" (drawn in " +
                        QStringList(fonts.values()).join(", ").toStdString() + ")");
    }
  }
  for (QQuickItem* child : item->childItems()) {
    std::vector<std::string> more = missingGlyphs(child);
    missing.insert(missing.end(), more.begin(), more.end());
  }
  return missing;
}

namespace {

struct Placed {
  QQuickItem* item;
  QRectF box;  // in the scene
};

bool isControl(const QQuickItem* item) {
  return item->activeFocusOnTab() || item->inherits("QQuickText") || item->inherits("QQuickTextInput") ||
         item->inherits("QQuickTextEdit") || item->inherits("QQuickImage") || item->inherits("QQuickAbstractButton");
}

// The drawn controls under `item`: visible, not wholly transparent, of some
// size, each with the part of its box that shows: an item that clips (a
// scrolled view) hides what lies beyond it, and what it hides wholly is not
// drawn.
void collectControls(QQuickItem* item, qreal opacity, const std::optional<QRectF>& clip, std::vector<Placed>& out) {
  if (!item->isVisible() || item->inherits("QQuickOverlay")) return;
  opacity *= item->opacity();
  if (opacity <= 0) return;
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  if (isControl(item) && item->width() > 0 && item->height() > 0) {
    const QRectF shown = clip ? box.intersected(*clip) : box;
    if (!shown.isEmpty()) out.push_back({item, shown});
  }
  std::optional<QRectF> inner = clip;
  if (item->clip()) inner = clip ? clip->intersected(box) : box;
  for (QQuickItem* child : item->childItems()) collectControls(child, opacity, inner, out);
}

// A control as a reader of the failure finds it: its name or type, its
// text, and the nearest named item around it.
std::string describe(const Placed& placed) {
  const QQuickItem* item = placed.item;
  QString text = item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                              : QLatin1Char('"') + item->objectName() + QLatin1Char('"');
  const QString shown = item->property("text").toString();
  if (!shown.isEmpty()) text += QStringLiteral(" \"%1\"").arg(shown.left(40));
  if (item->objectName().isEmpty()) {
    for (const QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem()) {
      if (!up->objectName().isEmpty()) {
        text += QStringLiteral(" in \"%1\"").arg(up->objectName());
        break;
      }
    }
  }
  const QRectF& box = placed.box;
  text += QStringLiteral(" at %1,%2 %3x%4").arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height());
  return text.toStdString();
}

}  // namespace

std::vector<std::string> layoutFaults(QQuickItem* root) {
  std::vector<Placed> controls;
  collectControls(root, 1.0, std::nullopt, controls);
  // Half a pixel of slack: boxes that only touch at fractional positions
  // do not overlap.
  constexpr qreal kSlack = 0.5;
  const QRectF window = root->mapRectToScene(QRectF(0, 0, root->width(), root->height()));
  const QRectF inside = window.adjusted(-kSlack, -kSlack, kSlack, kSlack);
  std::vector<std::string> faults;
  std::vector<const QQuickItem*> outside;  // a control outside the window speaks for the items inside it
  std::vector<std::pair<const QQuickItem*, const QQuickItem*>> overlapping;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const Placed& a = controls[i];
    const bool inOneOutside =
        std::any_of(outside.begin(), outside.end(), [&a](const QQuickItem* o) { return o->isAncestorOf(a.item); });
    if (!inside.contains(a.box) && !inOneOutside) {
      outside.push_back(a.item);
      faults.push_back(describe(a) + " lies outside the window " + std::to_string(qRound(window.width())) + "x" +
                       std::to_string(qRound(window.height())));
    }
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      const Placed& b = controls[j];
      if (a.item->isAncestorOf(b.item) || b.item->isAncestorOf(a.item)) continue;
      const QRectF common = a.box.intersected(b.box);
      if (common.width() <= kSlack || common.height() <= kSlack) continue;
      // Two controls that overlap speak for the items inside them.
      const bool covered = std::any_of(overlapping.begin(), overlapping.end(), [&](const auto& pair) {
        const auto within = [](const QQuickItem* outer, const QQuickItem* item) {
          return outer == item || outer->isAncestorOf(item);
        };
        return (within(pair.first, a.item) && within(pair.second, b.item)) ||
               (within(pair.first, b.item) && within(pair.second, a.item));
      });
      if (covered) continue;
      overlapping.emplace_back(a.item, b.item);
      faults.push_back(describe(a) + " overlaps " + describe(b));
    }
  }
  return faults;
}

QQuickItem* findItem(QQuickItem* root, const char* name) {
  if (root->objectName() == QLatin1String(name)) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

namespace {

QQuickItem* findVisible(QQuickItem* root, const char* name) {
  if (!root->isVisible()) return nullptr;
  if (root->objectName() == QLatin1String(name)) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findVisible(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

QQuickItem* findShownItem(QQuickItem* root, const char* name) {
  if (QQuickItem* shown = findVisible(root, name)) return shown;
  return findItem(root, name);
}

// The share of the picture's pixels that differ from its corner's colour.
double inkShare(const QImage& image) {
  const QRgb background = image.pixel(0, 0);
  qint64 ink = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ink += image.pixel(x, y) != background;
  }
  return static_cast<double>(ink) / (static_cast<double>(image.width()) * image.height());
}

}  // namespace kalo::app::testing
