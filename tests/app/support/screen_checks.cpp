#include "tests/app/support/screen_checks.h"

#include <QFont>
#include <QGlyphRun>
#include <QRawFont>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>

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
