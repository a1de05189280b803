#pragma once

// The floor of a window that moves all the time: a 360 px ring that only
// turns and breathes by transform (one turn and two breaths in 6.4 s), a
// picture of the rim at rest made once. The benchmarks measure the app's
// windows beside a window showing it.

#include "app/features/android_auto/home/solar_rim.h"

#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGImageNode>

#include <cmath>
#include <numbers>

namespace kalo::app {

// A ring that only turns and breathes by transform: a picture of the rim at
// rest, made once, under the item's rotation and scale.
class FloorRing : public QQuickItem {
 public:
  FloorRing() {
    setFlag(ItemHasContents);
    picture_ = QImage(QSize(360, 360), QImage::Format_ARGB32_Premultiplied);
    picture_.fill(Qt::transparent);
    QPainter painter(&picture_);
    SolarRim{0, 0.5, 0, 0, 1, {}}.paint(painter, QSizeF(360, 360));
  }
  void step(double ms) {
    phase_ = std::fmod(phase_ + ms / 6400, 1.0);
    setRotation(360 * phase_);
    setScale(1 + 0.026 * std::sin(4 * std::numbers::pi * phase_));
  }

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
    auto* node = static_cast<QSGImageNode*>(old);
    if (node == nullptr) {
      node = window()->createImageNode();
      node->setTexture(window()->createTextureFromImage(picture_));
      node->setOwnsTexture(true);
      node->setFiltering(QSGTexture::Linear);
    }
    node->setRect(boundingRect());
    return node;
  }

 private:
  QImage picture_;
  double phase_ = 0;
};

}  // namespace kalo::app
