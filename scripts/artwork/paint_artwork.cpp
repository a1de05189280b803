// Paints the app's own artwork from code: the connect button's emblem, the
// sign-in scene and mark, and the tray icon. Everything is drawn here with
// QPainter (paths, gradients, a seeded noise and star generator), so the
// pictures come out the same on every run.
//
//   paint_artwork <images folder> [<preview picture>]
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVector3D>
#include <QtEndian>
#include <QtMath>

#include <cstdio>
#include <vector>

namespace {

// The theme's page and the connect button's rim colours.
constexpr QRgb kPage = 0xFF02031C;
constexpr QRgb kViolet = 0xFF9568FF, kPink = 0xFFF174FF, kPurple = 0xFF905AFF;
constexpr QRgb kBlue = 0xFF488AFF, kCyan = 0xFF35EAFF, kIce = 0xFFE0FFFF;
constexpr QRgb kPrimary = 0xFF6239EC, kSecondary = 0xFF835FFD;

QColor alpha(QRgb rgb, double a) {
  QColor c = QColor::fromRgba(rgb);
  c.setAlphaF(float(qBound(0.0, a, 1.0)));
  return c;
}

QImage blank(QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// SplitMix64: a small deterministic generator for stars and noise.
class Random {
 public:
  explicit Random(quint64 seed) : state_(seed) {}
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }
  double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }

 private:
  quint64 next() {
    quint64 z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  quint64 state_;
};

// Smooth value noise summed over five octaves, in 0..1.
double lattice(int x, int y, int octave) {
  return Random(quint64(x) * 73856093u ^ quint64(y) * 19349663u ^ quint64(octave) << 40).uniform();
}
double fbm(double x, double y) {
  double sum = 0, weight = 0.5, total = 0;
  for (int octave = 0; octave < 5; ++octave, x *= 2.03, y *= 2.03, weight *= 0.5) {
    const int ix = int(std::floor(x)), iy = int(std::floor(y));
    const double fx = x - ix, fy = y - iy, sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double top = lattice(ix, iy, octave) + (lattice(ix + 1, iy, octave) - lattice(ix, iy, octave)) * sx;
    const double bottom =
        lattice(ix, iy + 1, octave) + (lattice(ix + 1, iy + 1, octave) - lattice(ix, iy + 1, octave)) * sx;
    sum += weight * (top + (bottom - top) * sy);
    total += weight;
  }
  return sum / total;
}

QVector3D rgb(QRgb c) { return QVector3D(qRed(c), qGreen(c), qBlue(c)) / 255; }
QVector3D mix(const QVector3D& a, const QVector3D& b, float t) { return a + (b - a) * t; }
QRgb toRgb(const QVector3D& c) {
  auto channel = [](float v) { return qBound(0, int(v * 255 + 0.5f), 255); };
  return qRgb(channel(c.x()), channel(c.y()), channel(c.z()));
}

double smoothstep(double lo, double hi, double x) {
  const double t = qBound(0.0, (x - lo) / (hi - lo), 1.0);
  return t * t * (3 - 2 * t);
}

// One running-sum box pass of radius r along the rows or the columns,
// edges clamped; three passes approximate a Gaussian blur.
void boxPass(QImage& image, int r, bool columns) {
  const int lines = columns ? image.width() : image.height(), length = columns ? image.height() : image.width();
  auto pixel = [&](int line, int i) -> QRgb& {
    return reinterpret_cast<QRgb*>(image.scanLine(columns ? i : line))[columns ? line : i];
  };
  std::vector<QRgb> source(length);
  for (int line = 0; line < lines; ++line) {
    for (int i = 0; i < length; ++i) source[i] = pixel(line, i);
    auto at = [&](int i) { return source[qBound(0, i, length - 1)]; };
    int sum[4] = {};
    for (int i = -r; i <= r; ++i)
      for (int c = 0; c < 4; ++c) sum[c] += (at(i) >> (8 * c)) & 0xFF;
    for (int i = 0; i < length; ++i) {
      QRgb out = 0;
      for (int c = 0; c < 4; ++c) out |= QRgb(sum[c] / (2 * r + 1)) << (8 * c);
      pixel(line, i) = out;
      for (int c = 0; c < 4; ++c) sum[c] += int((at(i + r + 1) >> (8 * c)) & 0xFF) - int((at(i - r) >> (8 * c)) & 0xFF);
    }
  }
}

QImage blurred(QImage image, double sigma) {
  const int r = qMax(1, qRound(sigma - 0.5));
  for (int pass = 0; pass < 3; ++pass) boxPass(image, r, false), boxPass(image, r, true);
  return image;
}

// Light along a path: a wide and a tight bloom added to what is below,
// then the tube and its white-hot core.
void neon(QImage& target, const QPainterPath& path, double width, const QBrush& tube, QRgb bloom) {
  auto pen = [](const QBrush& brush, double w) { return QPen(brush, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); };
  QImage glow = blank(target.size());
  {
    QPainter g(&glow);
    g.setRenderHint(QPainter::Antialiasing);
    g.strokePath(path, pen(alpha(bloom, 0.9), width * 1.6));
  }
  QPainter p(&target);
  p.setRenderHint(QPainter::Antialiasing);
  p.setCompositionMode(QPainter::CompositionMode_Plus);
  p.setOpacity(0.55);
  p.drawImage(0, 0, blurred(glow, width * 1.3));
  p.setOpacity(0.8);
  p.drawImage(0, 0, blurred(glow, width * 0.45));
  p.setOpacity(1);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.strokePath(path, pen(tube, width));
  p.strokePath(path, pen(QColor(255, 255, 255, 225), width * 0.36));
}

// The emblem's letter: an upright stem and, clear of it, a chevron that
// opens to the right, in a square of side s.
QPainterPath stem(double s) {
  QPainterPath path(QPointF(0.355 * s, 0.28 * s));
  path.lineTo(0.355 * s, 0.72 * s);
  return path;
}
QPainterPath chevron(double s) {
  QPainterPath path(QPointF(0.665 * s, 0.27 * s));
  path.lineTo(0.475 * s, 0.5 * s);
  path.lineTo(0.675 * s, 0.73 * s);
  return path;
}

QLinearGradient vertical(double s, QRgb top, QRgb bottom) {
  QLinearGradient g(0, 0.26 * s, 0, 0.74 * s);
  g.setColorAt(0, QColor::fromRgba(top));
  g.setColorAt(1, QColor::fromRgba(bottom));
  return g;
}

// The deep violet disc, lit from above, with a cool light along its lower edge.
void disc(QPainter& p, double s, bool stars) {
  QRadialGradient body(0.5 * s, 0.4 * s, 0.66 * s);
  body.setColorAt(0, QColor(0x3C, 0x25, 0x9A));
  body.setColorAt(0.5, QColor(0x22, 0x15, 0x5E));
  body.setColorAt(0.78, QColor(0x0E, 0x0A, 0x31));
  body.setColorAt(1, QColor(0x06, 0x06, 0x22));
  p.fillRect(QRectF(0, 0, s, s), body);
  QRadialGradient edge(0.5 * s, 0.5 * s, 0.5 * s);
  edge.setColorAt(0.78, alpha(kSecondary, 0));
  edge.setColorAt(0.97, alpha(kSecondary, 0.22));
  edge.setColorAt(1, alpha(kSecondary, 0.1));
  p.fillRect(QRectF(0, 0, s, s), edge);
  if (!stars) return;
  Random random(7);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 46; ++i) {
    const QPointF at(random.between(0.1, 0.9) * s, random.between(0.1, 0.9) * s);
    const double r = random.between(0.5, 1.6) * s / 600, a = random.between(0.15, 0.6);
    if (QLineF(at, QPointF(0.5 * s, 0.5 * s)).length() < 0.43 * s) p.setBrush(alpha(kIce, a)), p.drawEllipse(at, r, r);
  }
}

// The connect button's emblem: the letter in neon on the disc, full bleed,
// for a circle cut from the middle of the square.
QImage emblem(int size) {
  const double s = size;
  QImage image = blank({size, size});
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    disc(p, s, true);
    QRadialGradient behind(0.5 * s, 0.5 * s, 0.34 * s);
    behind.setColorAt(0, alpha(kSecondary, 0.42));
    behind.setColorAt(1, alpha(kSecondary, 0));
    p.fillRect(QRectF(0, 0, s, s), behind);
  }
  neon(image, stem(s), 0.07 * s, vertical(s, kIce, kCyan), kCyan);
  neon(image, chevron(s), 0.07 * s, vertical(s, kPink, kViolet), kPink);
  // A four-pointed glint off the chevron's upper tip.
  QPainterPath glint;
  const QPointF c(0.77 * s, 0.205 * s);
  const double r = 0.05 * s, waist = 0.1 * r;
  glint.moveTo(c + QPointF(0, -r));
  for (int i = 1; i <= 8; ++i) {
    const double angle = -M_PI / 2 + i * M_PI / 4, length = i % 2 ? waist : r;
    glint.lineTo(c + QPointF(std::cos(angle), std::sin(angle)) * length);
  }
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient light(c, 1.6 * r);
  light.setColorAt(0, alpha(kPink, 0.5));
  light.setColorAt(1, alpha(kPink, 0));
  p.fillRect(QRectF(c.x() - 2 * r, c.y() - 2 * r, 4 * r, 4 * r), light);
  p.fillPath(glint, QColor::fromRgba(kIce));
  return image;
}

// The rim gradient of the connect button, once around a circle.
QConicalGradient rim(QPointF centre) {
  QConicalGradient g(centre, 90);
  const QRgb colours[] = {kViolet, kPink, kPurple, kBlue, kCyan, kIce, kViolet};
  const double stops[] = {0, 0.16, 0.34, 0.53, 0.72, 0.84, 1};
  for (int i = 0; i < 7; ++i) g.setColorAt(stops[i], QColor::fromRgba(colours[i]));
  return g;
}

// The emblem for the tray and the window: the disc inside a rim ring and
// the letter drawn bolder, with a glow only where there are pixels for it.
QImage trayIcon(int size) {
  const double s = size, ring = qMax(1.0, 0.055 * s), inset = ring / 2 + (size <= 24 ? 0.0 : 0.02 * s);
  const QRectF circle(inset, inset, s - 2 * inset, s - 2 * inset);
  QImage image = blank({size, size});
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addEllipse(circle);
  p.setClipPath(clip);
  disc(p, s, false);
  p.setClipping(false);
  const double width = size <= 24 ? 0.13 * s : size <= 48 ? 0.105 * s : 0.08 * s;
  auto pen = [&](const QBrush& brush) { return QPen(brush, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); };
  p.end();
  if (size >= 48) {
    neon(image, stem(s), width, vertical(s, kIce, kCyan), kCyan);
    neon(image, chevron(s), width, vertical(s, kPink, kViolet), kPink);
  }
  p.begin(&image);
  p.setRenderHint(QPainter::Antialiasing);
  if (size < 48) {
    p.strokePath(stem(s), pen(vertical(s, kIce, kCyan)));
    p.strokePath(chevron(s), pen(vertical(s, 0xFFFFB8FF, kPink)));
  }
  p.setPen(QPen(QBrush(rim(circle.center())), ring));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(circle);
  return image;
}

// The product mark, 46:27 on transparency: the emblem in its glowing rim
// above the wordmark.
QImage mark(QSize size) {
  const double w = size.width(), h = size.height(), d = 0.54 * h;
  const QPointF centre(w / 2, 0.045 * h + d / 2);
  QImage image = blank(size);
  QImage halo = blank(size);
  {
    QPainter g(&halo);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(QBrush(rim(centre)), 0.05 * d));
    g.drawEllipse(centre, d / 2 + 0.03 * d, d / 2 + 0.03 * d);
  }
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(0, 0, blurred(halo, 0.05 * d));
  QPainterPath circle;
  circle.addEllipse(centre, d / 2, d / 2);
  p.setClipPath(circle);
  p.drawImage(QRectF(centre.x() - d / 2, centre.y() - d / 2, d, d), emblem(600));
  p.setClipping(false);
  p.setPen(QPen(QBrush(rim(centre)), 0.022 * d));
  p.drawEllipse(centre, d / 2 + 0.028 * d, d / 2 + 0.028 * d);

  // The wordmark: "Kalo" in white and "Brio" in the rim's cool colours,
  // fitted to the width under the emblem.
  QFont font(QStringLiteral("Inter"));
  font.setWeight(QFont::Bold);
  font.setPixelSize(100);
  font.setLetterSpacing(QFont::PercentageSpacing, 98);
  if (QFontInfo(font).family() != QStringLiteral("Inter")) qFatal("the Inter font is missing (fonts-inter)");
  QPainterPath kalo, brio;
  kalo.addText(0, 0, font, QStringLiteral("Kalo"));
  brio.addText(QFontMetricsF(font).horizontalAdvance(QStringLiteral("Kalo ")), 0, font, QStringLiteral("Brio"));
  const QRectF bounds = kalo.boundingRect().united(brio.boundingRect());
  const double k = qMin(0.92 * w / bounds.width(), 0.27 * h / bounds.height());
  QTransform place;
  place.translate(w / 2 - k * bounds.center().x(), 0.975 * h - k * bounds.bottom());
  place.scale(k, k);
  kalo = place.map(kalo);
  brio = place.map(brio);
  QLinearGradient cool(brio.boundingRect().topLeft(), brio.boundingRect().bottomRight());
  cool.setColorAt(0, QColor::fromRgba(kIce));
  cool.setColorAt(0.45, QColor::fromRgba(kCyan));
  cool.setColorAt(1, QColor::fromRgba(kViolet));
  QImage glow = blank(size);
  {
    QPainter g(&glow);
    g.setRenderHint(QPainter::Antialiasing);
    g.fillPath(kalo, alpha(kSecondary, 0.9));
    g.fillPath(brio, alpha(kBlue, 0.9));
  }
  p.drawImage(0, 0, blurred(glow, 0.025 * h));
  p.fillPath(kalo, QColor(Qt::white));
  p.fillPath(brio, cool);
  return image;
}

// From the page colour at the top to clear at `top`, clear down to
// `bottom`, and back to the page colour at the foot of a box `height` high.
QLinearGradient pageFade(double height, double top, double bottom) {
  QLinearGradient fade(0, 0, 0, height);
  fade.setColorAt(0, QColor::fromRgba(kPage));
  fade.setColorAt(top, alpha(kPage, 0));
  fade.setColorAt(bottom, alpha(kPage, 0));
  fade.setColorAt(1, QColor::fromRgba(kPage));
  return fade;
}

// A calm night over a planet's rim: a violet and blue nebula with stars,
// a thin lit horizon and a soft dawn where the mark stands, dark at the top
// and the bottom edge so the page's fades meet it.
QImage scene(QSize size) {
  const int w = size.width(), h = size.height();
  const double horizon = 0.7 * h, radius = 1.7 * w;
  const QPointF planet(w / 2.0, horizon + radius);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  const QVector3D page = rgb(kPage), high = rgb(0xFF0C0933), low = rgb(0xFF221866);
  const QVector3D tints[] = {rgb(kBlue), rgb(kSecondary), rgb(kPink)};
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    const float v = float(y) / h, sky = float(smoothstep(0.0, horizon / h, v));
    const QVector3D base = page + (high - page) * sky + (low - high) * sky * sky * sky;
    for (int x = 0; x < w; ++x) {
      const float u = float(x) / w;
      // The nebula: a band rising to the right, blue to violet to a little
      // pink, its clouds and dark lanes from the noise.
      const float band = float(std::exp(-std::pow((v - (0.42 - 0.22 * u + 0.05 * std::sin(5 * u))) / 0.17, 2)));
      const float cloud = float(smoothstep(0.38, 0.85, fbm(x / 210.0, y / 210.0))) * band;
      const float lane = float(smoothstep(0.55, 0.8, fbm(x / 90.0 + 31, y / 90.0 + 17))) * band;
      const QVector3D tint = u < 0.5f ? mix(tints[0], tints[1], u * 2) : mix(tints[1], tints[2], (u - 0.5f) * 1.6f);
      line[x] = toRgb((base + tint * (0.5f * cloud + 0.1f * band)) * (1 - 0.4f * lane));
    }
  }
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);

  // Stars, thicker in the band and thinning toward the horizon; a few
  // bright ones with a halo and faint spikes.
  Random random(42);
  for (int i = 0; i < 1500; ++i) {
    const double x = random.uniform() * w, y = random.uniform() * horizon,
                 r = 0.35 + 1.1 * std::pow(random.uniform(), 3);
    const double band = std::exp(-std::pow((y / h - (0.42 - 0.22 * x / w)) / 0.2, 2)), keep = random.uniform();
    const double a = (0.25 + 0.7 * random.uniform()) * (1 - smoothstep(0.3, 1, y / horizon) * 0.8);
    const QRgb colour = random.uniform() < 0.15 ? kViolet : random.uniform() < 0.3 ? kIce : 0xFFFFFFFF;
    if (keep > 0.3 + 0.7 * band) continue;
    p.setBrush(alpha(colour, a));
    p.drawEllipse(QPointF(x, y), r, r);
  }
  for (int i = 0; i < 14; ++i) {
    const QPointF at(random.uniform() * w, random.between(0.06, 0.5) * h);
    const double r = random.between(1.4, 2.4);
    QRadialGradient halo(at, r * 7);
    halo.setColorAt(0, alpha(kIce, 0.55));
    halo.setColorAt(1, alpha(kIce, 0));
    p.setBrush(halo);
    p.drawEllipse(at, r * 7, r * 7);
    p.setBrush(QColor(Qt::white));
    p.drawEllipse(at, r, r);
    p.setPen(QPen(alpha(kIce, 0.25), 0.7));
    p.drawLine(at - QPointF(r * 6, 0), at + QPointF(r * 6, 0));
    p.drawLine(at - QPointF(0, r * 6), at + QPointF(0, r * 6));
    p.setPen(Qt::NoPen);
  }

  // The dawn behind the horizon's middle.
  QRadialGradient dawn(w / 2.0, horizon, 0.55 * w);
  dawn.setColorAt(0, alpha(0xFFA9BAFA, 0.5));
  dawn.setColorAt(0.25, alpha(kSecondary, 0.26));
  dawn.setColorAt(1, alpha(kPrimary, 0));
  p.setBrush(dawn);
  p.drawRect(image.rect());

  // The planet, dark below its lit rim, and its thin atmosphere.
  QRadialGradient ground(w / 2.0, horizon - 0.1 * h, 0.5 * h);
  ground.setColorAt(0, QColor(0x16, 0x12, 0x4C));
  ground.setColorAt(0.5, QColor(0x07, 0x07, 0x28));
  ground.setColorAt(1, QColor::fromRgba(kPage));
  p.setBrush(ground);
  p.drawEllipse(planet, radius, radius);
  QLinearGradient limb(0, 0, w, 0);
  limb.setColorAt(0.0, alpha(kPink, 0.0));
  limb.setColorAt(0.2, alpha(kPink, 0.55));
  limb.setColorAt(0.38, QColor::fromRgba(kBlue));
  limb.setColorAt(0.5, QColor::fromRgba(kIce));
  limb.setColorAt(0.62, QColor::fromRgba(kCyan));
  limb.setColorAt(0.8, alpha(kViolet, 0.55));
  limb.setColorAt(1.0, alpha(kViolet, 0.0));
  QImage air = blank(size);
  {
    QPainter g(&air);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(QBrush(limb), 0.012 * h));
    g.drawEllipse(planet, radius + 0.004 * h, radius + 0.004 * h);
  }
  p.setCompositionMode(QPainter::CompositionMode_Plus);
  p.setOpacity(0.8);
  p.drawImage(0, 0, blurred(air, 0.03 * h));
  p.setOpacity(1);
  p.drawImage(0, 0, blurred(air, 0.004 * h));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setPen(QPen(QBrush(limb), 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(planet, radius, radius);

  // The top and bottom edges settle on the page colour.
  p.fillRect(image.rect(), pageFade(h, 0.06, 0.9));
  return image;
}

// An icon file holding each picture as a PNG entry, sizes given by its
// directory (a width or height of 256 is written as 0).
QByteArray icoFile(const QList<QImage>& images) {
  QByteArray head(6 + 16 * images.size(), '\0'), body;
  auto put16 = [&head](int at, quint16 v) { qToLittleEndian(v, head.data() + at); };
  auto put32 = [&head](int at, quint32 v) { qToLittleEndian(v, head.data() + at); };
  put16(2, 1);
  put16(4, quint16(images.size()));
  for (int i = 0; i < images.size(); ++i) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    images[i].save(&buffer, "PNG");
    const int entry = 6 + 16 * i;
    head[entry] = char(images[i].width() & 0xFF);
    head[entry + 1] = char(images[i].height() & 0xFF);
    put16(entry + 4, 1);
    put16(entry + 6, 32);
    put32(entry + 8, quint32(png.size()));
    put32(entry + 12, quint32(head.size() + body.size()));
    body += png;
  }
  return head + body;
}

void save(const QImage& image, const QString& path, int quality = -1) {
  QImageWriter writer(path);
  writer.setQuality(quality);
  if (!writer.write(image)) qFatal("cannot write %s: %s", qPrintable(path), qPrintable(writer.errorString()));
}

QImage load(const QString& path) {
  QImage image(path);
  if (image.isNull()) qFatal("cannot read %s back", qPrintable(path));
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// A sheet showing the pictures as the app shows them: the emblem at 200 px
// (and at 90 %) in a plain ring, the scene at 600 px with its fades and the
// mark at its foot, the small mark at 94 px, and every tray size.
QImage preview(const QString& folder) {
  QImage sheet(1400, 1000, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(kPage);
  QPainter p(&sheet);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QImage emblemImage = load(folder + "/kalo_neon_mark.png");
  const QImage markImage = load(folder + "/sign_in_mark_full.webp");
  for (double scale : {1.0, 0.9}) {
    const QPointF c(scale == 1.0 ? 160 : 420, 160);
    const double d = 200 * scale;
    QPainterPath circle;
    circle.addEllipse(c, d / 2, d / 2);
    p.setClipPath(circle);
    p.drawImage(QRectF(c.x() - d / 2, c.y() - d / 2, d, d), emblemImage);
    p.setClipping(false);
    p.setPen(QPen(QColor::fromRgba(kPurple), 6));
    p.drawEllipse(c, 104.0, 104.0);
  }
  // The scene box, its fades and side mask, and the mark at the foot.
  const double sw = 600, sh = 500, k = 245;
  QImage box = blank({int(sw), int(sh)});
  {
    QPainter b(&box);
    b.setRenderHint(QPainter::SmoothPixmapTransform);
    b.drawImage(QRectF(0, 0, sw, sh), load(folder + "/sign_in_scene.webp"));
    b.fillRect(box.rect(), pageFade(sh, 0.1, 0.78));
    QLinearGradient mask(0, 0, sw, 0);
    mask.setColorAt(0, alpha(0xFF000000, 0));
    mask.setColorAt(0.055, QColor(Qt::black));
    mask.setColorAt(0.945, QColor(Qt::black));
    mask.setColorAt(1, alpha(0xFF000000, 0));
    b.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    b.fillRect(box.rect(), mask);
  }
  p.drawImage(QPointF(700, 20), box);
  p.drawImage(QRectF(700 + (sw - k) / 2, 20 + sh + 0.15 * k - k * 27 / 46, k, k * 27 / 46), markImage);
  p.drawImage(QRectF(40, 340, 94, 94 * 27.0 / 46), markImage);
  // The tray sizes as read from the icon file, and the small ones enlarged.
  QImageReader icons(folder + "/tray.ico");
  double x = 40;
  for (int i = 0; i < icons.imageCount(); ++i) {
    icons.jumpToImage(i);
    const QImage icon = icons.read();
    if (icon.width() > 48) {
      p.drawImage(QPointF(1000, 680), icon);
      continue;
    }
    p.drawImage(QPointF(x, 620), icon);
    p.drawImage(QPointF(40 + i * 220, 680), icon.scaled(icon.size() * 4));
    x += icon.width() + 30;
  }
  return sheet;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: paint_artwork <images folder> [<preview picture>]\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  save(emblem(600), folder + "/kalo_neon_mark.png");
  save(scene({1374, 1145}), folder + "/sign_in_scene.webp", 82);
  save(mark({920, 540}), folder + "/sign_in_mark_full.webp", 90);
  QList<QImage> icons;
  for (int size : {16, 24, 32, 48, 256}) icons << trayIcon(size).convertToFormat(QImage::Format_ARGB32);
  QFile ico(folder + "/tray.ico");
  if (!ico.open(QIODevice::WriteOnly) || ico.write(icoFile(icons)) < 0)
    qFatal("cannot write %s", qPrintable(ico.fileName()));
  ico.close();
  if (argc > 2) save(preview(folder), QString::fromLocal8Bit(argv[2]));
  return 0;
}
