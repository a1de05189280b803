#pragma once

// The connect button's rim as `SolarRim::paint` draws it, from layers kept
// between frames. Each blurred part is made once into an image, blurred at
// a resolution its blur leaves room for (a wide blur holds no detail that a
// finer raster would keep), and reused while the inputs it is drawn from
// stay the same; inputs that only turn or fade it (the gradient's turn,
// the glints' counter-turn, the glow ring's and the glints' opacity) are
// applied when it is drawn, since a blur commutes with a rotation and
// scales with an alpha. The flares drift with the phase and are made anew
// on every frame, at that reduced resolution. Sharp lines of one colour are
// kept on the device's own pixels and laid down unturned; the sharp strokes
// of the turning gradient are drawn as geometry on every frame, since a
// sharp stroke from a turned raster would be blurred by its resampling.

#include "app/features/android_auto/home/solar_rim.h"

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSizeF>

#include <array>

namespace kalo::app {

class SolarRimLayers {
 public:
  // Paints `rim` on a canvas of `size` as `rim.paint` does, within a few
  // levels a channel. Nothing on a canvas without area; leaves the
  // painter's state as it found it.
  void paint(QPainter& painter, const QSizeF& size, const SolarRim& rim);

  // How many layers have been made so far.
  int made() const { return made_; }

  // The smallest blur, in a layer's own pixels, that a layer is made with:
  // its resolution is this over the part's blur, at most the device's.
  static constexpr double kLayerSigma = 4;

  // Everything a layer is drawn from besides what turns or fades it.
  using Key = std::array<double, 9>;
  struct Layer {
    Key key{};
    bool valid = false;
    QImage image;  // premultiplied
    QRectF rect;   // where it lies around the rim's centre, in logical pixels
  };

 private:
  int made_ = 0;
  Layer flares_, halo_, hotRim_, glow_, glints_, hotLine_, innerLine_;
};

}  // namespace kalo::app
