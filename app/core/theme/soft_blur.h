#pragma once

// A Gaussian blur on the CPU, for soft layers such as glows and shadows:
// three passes of a box whose ends carry a fractional weight, so that the
// variance is exactly sigma² for any sigma, at a cost per pixel that does
// not grow with it. Pixels beyond the edges count as transparent.

#include <QImage>
#include <QPainter>
#include <QRectF>

#include <functional>

namespace kalo::app {

// The sigma of a shadow's blur given as a blur radius, the measure the
// design gives for glows and shadows: 0.57735 × radius + 0.5 (none for 0).
inline double blurSigma(double blurRadius) { return blurRadius > 0 ? 0.57735 * blurRadius + 0.5 : 0; }

// Blurs `width` × `height` pixels of `channels` interleaved floats each,
// rows `width × channels` apart, with the given sigma in pixels. The sum of
// each channel is kept (up to what spreads past the edges).
void softBlurChannels(float* data, int width, int height, int channels, double sigma);

// Blurs a premultiplied ARGB image in place; other formats are converted
// to it first. A sigma of 0 or less leaves it as it is.
void softBlur(QImage& image, double sigma);

// Paints what `draw` paints on `painter`, blurred with `sigma` logical
// pixels. `draw` paints with the painter's current transform into an image
// of device pixels that covers `bounds` (in the painter's current
// coordinates) grown by the blur's reach and cut to the target, which is
// blurred with sigma × the device pixels per logical pixel and then drawn
// over the target.
void paintBlurred(QPainter& painter, const QRectF& bounds, double sigma, const std::function<void(QPainter&)>& draw);

}  // namespace kalo::app
