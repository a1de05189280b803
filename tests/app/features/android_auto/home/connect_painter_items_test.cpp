// The rim and lightning items in a window: a property set to the value it
// has repaints nothing, a new value repaints once, and the item paints its
// painter centred in its box.
#include "app/features/android_auto/home/connect_painter_items.h"

#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kalo::app {
namespace {

// Counts its paints.
template <typename Item>
class Counted : public Item {
 public:
  // Starts at zero for each item, so a test can read it as the number of paints since the item was
  // made.
  int paints = 0;
  // Counts first and then hands on to the real item, so the frames still show its true picture.
  void paint(QPainter* painter) override {
    ++paints;
    Item::paint(painter);
  }
};

template <typename Item>
struct InWindow {
  QQuickWindow window;
  Counted<Item>* item = new Counted<Item>;
  explicit InWindow(QSizeF size) {
    // The item fills the window, so a grabbed frame is the item's box and nothing else.
    window.resize(size.toSize());
    item->setParentItem(window.contentItem());
    item->setSize(size);
    window.show();
  }
  // Grabbing renders a frame before it returns. A setter only asks for a repaint, so the paint
  // count can be read reliably only after this call.
  QImage frame() { return window.grabWindow(); }
};

TEST(SolarRimItem, RepaintsOnlyWhenAFieldChanges) {
  // Each case names one property: "same" sets the value the item already has and "changed" sets
  // another. For the phase that is 0.25 again, then 0.5.
  struct Case {
    const char* name;
    std::function<void(SolarRimItem&)> same, changed;
  };
  // Its green and blue are 0x28, that is 40 of 255 or about 0.15686, the value the tint case
  // writes as a float. Both forms give an equal colour, so setting it again must not repaint.
  const QColor red = QColor::fromRgba(0xFFFF2828);
  const Case cases[] = {
      {"phase", [](SolarRimItem& i) { i.setPhase(0.25); }, [](SolarRimItem& i) { i.setPhase(0.5); }},
      {"breath", [](SolarRimItem& i) { i.setBreath(0.5); }, [](SolarRimItem& i) { i.setBreath(0.75); }},
      {"engagement", [](SolarRimItem& i) { i.setEngagement(1); }, [](SolarRimItem& i) { i.setEngagement(0.5); }},
      {"heat", [](SolarRimItem& i) { i.setHeat(0.5); }, [](SolarRimItem& i) { i.setHeat(1); }},
      {"emblemScale", [](SolarRimItem& i) { i.setEmblemScale(0.9); }, [](SolarRimItem& i) { i.setEmblemScale(1); }},
      {"tint, same value written another way",
       [](SolarRimItem& i) { i.setTint(QColor::fromRgbF(1, 0.156862751f, 0.156862751f)); },
       [](SolarRimItem& i) { i.setTint(QColor()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so the paint count starts from zero and no case inherits
    // another's values.
    InWindow<SolarRimItem> shown(QSizeF(360, 360));
    Counted<SolarRimItem>& item = *shown.item;
    // Six setters run before the first frame and their requests merge into one paint, which is why
    // the count is then exactly 1.
    item.setPhase(0.25);
    item.setBreath(0.5);
    item.setEngagement(1);
    item.setHeat(0.5);
    item.setEmblemScale(0.9);
    item.setTint(red);
    shown.frame();
    ASSERT_EQ(item.paints, 1);
    c.same(item);
    shown.frame();
    EXPECT_EQ(item.paints, 1);
    c.changed(item);
    shown.frame();
    EXPECT_EQ(item.paints, 2);
  }
}

TEST(IgnitionArcItem, RepaintsOnEveryChangeOfTheSpark) {
  InWindow<IgnitionArcItem> shown(QSizeF(264, 264));
  shown.frame();
  // Later counts are taken relative to this one, so the test does not depend on how many paints
  // the first frame took.
  const int first = shown.item->paints;
  shown.item->setSpark(0);
  shown.frame();
  EXPECT_EQ(shown.item->paints, first);
  // A frame is taken after each of the two changes. Without the one in between they would merge
  // into a single paint. The step from 0.3 to 0.31 shows that a small change counts too.
  shown.item->setSpark(0.3);
  shown.frame();
  shown.item->setSpark(0.31);
  shown.frame();
  EXPECT_EQ(shown.item->paints, first + 2);
}

TEST(ConnectPainterItems, PaintTheirPainterCentredInTheirBox) {
  InWindow<SolarRimItem> rim(QSizeF(360, 360));
  rim.item->setHeat(0.5);
  rim.item->setEngagement(1);
  rim.item->setEmblemScale(0.9);
  InWindow<IgnitionArcItem> arc(QSizeF(264, 264));
  arc.item->setSpark(0.5);

  // Makes the reference by running a painter straight on an image of the frame's size, without an
  // item or a window.
  const auto painted = [](QSize size, const std::function<void(QPainter&)>& paint) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);  // the offscreen window's own background
    QPainter painter(&image);
    paint(painter);
    painter.end();
    return image;
  };
  const auto differingPixels = [](const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        // A channel may be off by up to 8 of 255, which leaves room for rounding on the way
        // through the window.
        if (std::abs(qRed(p) - qRed(q)) > 8 || std::abs(qGreen(p) - qGreen(q)) > 8 || std::abs(qBlue(p) - qBlue(q)) > 8)
          ++count;
      }
    return count;
  };
  const QImage rimFrame = rim.frame().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Painted from the item's own rim value, so the fields set above reach the reference as well.
  const QImage rimWant = painted(rimFrame.size(), [&](QPainter& p) { rim.item->rim().paint(p, QSizeF(360, 360)); });
  // At most half a percent of the pixels may differ: fewer than 648 of 129600 here, and fewer than
  // 348 of 69696 for the lightning.
  EXPECT_LT(differingPixels(rimFrame, rimWant), 360 * 360 / 200);
  const QImage arcFrame = arc.frame().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage arcWant = painted(arcFrame.size(), [&](QPainter& p) { IgnitionArc{0.5}.paint(p, QSizeF(264, 264)); });
  EXPECT_LT(differingPixels(arcFrame, arcWant), 264 * 264 / 200);
}

// The names the connect button's view binds to.
TEST(ConnectPainterItems, AreMadeInQmlWithTheButtonsProperties) {
  QQmlEngine engine;
  // Lets the engine find the Kalo.App module among the compiled-in resources; without it the
  // import may not resolve.
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  // The aliases make the two inner items readable as properties of the root, which is how the test
  // reaches them.
  component.setData(R"(import QtQuick
import Kalo.App
Item {
  property alias rim: rim
  property alias arc: arc
  SolarRimItem { id: rim; phase: 0.25; breath: 0.5; engagement: 1; heat: 0.75; emblemScale: 0.9; tint: "#ffff2828" }
  IgnitionArcItem { id: arc; spark: 0.5 }
})",
                    QUrl(QStringLiteral("qrc:/test/ConnectPainters.qml")));
  // The caller owns what create() returns. It is null when the QML has an error, and the error
  // text then goes into the assertion.
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  const auto* rim = root->property("rim").value<SolarRimItem*>();
  const auto* arc = root->property("arc").value<IgnitionArcItem*>();
  ASSERT_NE(rim, nullptr);
  ASSERT_NE(arc, nullptr);
  // The values are in the order phase, breath, engagement, heat, emblem scale, tint, all
  // different, so two properties wired the wrong way round would show.
  EXPECT_EQ(rim->rim(), (SolarRim{0.25, 0.5, 1, 0.75, 0.9, QColor::fromRgba(0xFFFF2828)}));
  EXPECT_EQ(rim->scale(), 1.0);  // the item itself is not scaled
  EXPECT_EQ(arc->spark(), 0.5);
  QQmlComponent untinted(&engine);
  // The tint is red first and is then assigned undefined, which in QML resets a property. The
  // colour must end up invalid, meaning no tint, and not stay red.
  untinted.setData(
      "import QtQuick\nimport Kalo.App\nSolarRimItem { tint: \"red\"; Component.onCompleted: tint = undefined }",
      QUrl(QStringLiteral("qrc:/test/Untinted.qml")));
  std::unique_ptr<QObject> plain(untinted.create());
  ASSERT_NE(plain, nullptr) << untinted.errorString().toStdString();
  EXPECT_FALSE(qobject_cast<SolarRimItem*>(plain.get())->tint().isValid());
}

}  // namespace
}  // namespace kalo::app
