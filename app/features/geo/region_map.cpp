/*
 * Turns the map's bytes into polygons and city points and answers position queries over them.
 * parse walks the bytes once through Cursor, whose take checks every read, and sorts features into
 * regions and countries. lookup scales degrees to map units, tries containment in regions, then in
 * countries, then the nearest outline, and place adds the city. The distance searches scale x
 * differences by k, the cosine of the latitude, because a degree of longitude shrinks towards the
 * poles.
 */
#include "app/features/geo/region_map.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

namespace kalo::app {
namespace {

// Reads the format's fields in order; every read past the end throws.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - at_; }

  std::span<const std::uint8_t> take(std::size_t n) {
    // Comparing with left() avoids the wrap that at_ + n could have. at_ never passes the end, so
    // left() cannot underflow, and a failed read leaves it unmoved.
    if (n > left()) {
      throw RegionMapRangeError("the region map ends inside a record at byte " + std::to_string(bytes_.size()));
    }
    const std::span<const std::uint8_t> out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }
  std::uint8_t u8() { return take(1)[0]; }
  std::uint16_t u16() {
    const auto b = take(2);
    return std::uint16_t(b[0] | (b[1] << 8));
  }
  std::uint32_t u32() {
    const auto b = take(4);
    // Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the
    // sign bit of an int.
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
  }
  std::int32_t i32() { return std::int32_t(u32()); }

  // Unsigned LEB128 into 64 bits: at most 10 bytes.
  std::uint64_t varint() {
    // Seven bits per byte, lowest first: the bytes AC 02 give 44 + 2 × 128 = 300.
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      const std::uint8_t byte = u8();
      value |= std::uint64_t(byte & 0x7F) << (7 * i);  // the 10th byte's bits past 64 fall away
      if ((byte & 0x80) == 0) return value;
    }
    throw RegionMapRangeError("a varint of the region map runs over 10 bytes");
  }

  std::string text(std::size_t n) {
    const auto b = take(n);
    return std::string(b.begin(), b.end());
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The smallest number of bytes each record takes, so that a count read
// from the file reserves no more than the rest of it could hold.
constexpr std::size_t kRingBytes = 5 * 4;
constexpr std::size_t kPointBytes = 2;
constexpr std::size_t kCityBytes = 1 + 2 + 4 + 4;

// With 40 bytes left and 2 per point, a count of a million reserves 20. Only the reservation is
// capped: the reading loop keeps the full count and throws once the bytes run out.
std::size_t reservable(std::uint64_t count, std::size_t left, std::size_t each) {
  return std::size_t(std::min<std::uint64_t>(count, left / each));
}

// Even values are steps forward and odd ones steps back: 4 gives 2, 3 gives -2. A negative step
// comes back as its 32-bit pattern, which readRing adds with wrapping.
std::uint32_t zigzag(std::uint64_t v) { return std::uint32_t((v >> 1) ^ (~(v & 1) + 1)); }

RegionMap::Ring readRing(Cursor& in) {
  RegionMap::Ring ring;
  ring.minX = in.i32();
  ring.minY = in.i32();
  ring.maxX = in.i32();
  ring.maxY = in.i32();
  const std::uint32_t count = in.u32();
  ring.points.reserve(2 * reservable(count, in.left(), kPointBytes));
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Steps of 5 and then -2 give x values 5 and 3. The sums are unsigned because wrapping a
    // signed one would be undefined.
    x += zigzag(in.varint());
    y += zigzag(in.varint());
    ring.points.push_back(std::int32_t(x));
    ring.points.push_back(std::int32_t(y));
  }
  return ring;
}

// Latin-1 bytes as UTF-8.
std::string latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char c : latin1) {
    // char may be signed, and a byte from 0x80 up would then pass the ASCII test as a negative
    // number. 0xE9 becomes the pair C3 A9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(char(0xC0 | (byte >> 6)));
      out.push_back(char(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// The country of a region code: its first two characters (a shorter code
// is its own country).
std::string countryOf(const std::string& code) { return code.substr(0, 2); }

}  // namespace

RegionMap RegionMap::parse(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  if (in.text(4) != "KLRM") throw RegionMapFormatError();  // under four bytes: cut, a range error
  const std::uint8_t version = in.u8();
  if (version != 1 && version != 2) throw RegionMapFormatError();
  RegionMap map;
  map.scale_ = in.u32();
  const std::uint16_t features = in.u16();
  for (std::uint16_t f = 0; f < features; ++f) {
    Feature feature;
    feature.code = in.text(in.u8());
    const bool region = in.u8() == 0;
    const std::uint16_t rings = in.u16();
    feature.rings.reserve(reservable(rings, in.left(), kRingBytes));
    for (std::uint16_t r = 0; r < rings; ++r) feature.rings.push_back(readRing(in));
    (region ? map.regions_ : map.countries_).push_back(std::move(feature));
  }
  // A version 1 map keeps no cities, so its places never name one. Bytes after the last record are
  // not looked at.
  if (version == 2) {
    const std::uint32_t count = in.u32();
    map.cities_.reserve(reservable(count, in.left(), kCityBytes));
    for (std::uint32_t i = 0; i < count; ++i) {
      City city;
      city.name = in.text(in.u8());
      city.country = in.text(2);
      city.x = in.i32();
      city.y = in.i32();
      map.cities_.push_back(std::move(city));
    }
  }
  return map;
}

bool RegionMap::Feature::contains(double x, double y) const {
  bool inside = false;
  for (const Ring& ring : rings) {
    if (x < ring.minX || x > ring.maxX || y < ring.minY || y > ring.maxY) continue;
    const std::size_t n = ring.points.size() / 2;
    // j trails i by one point and starts at the last, which closes the ring. With no points n - 1
    // wraps, but the loop body does not run.
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
      const double xi = ring.points[2 * i];
      const double yi = ring.points[2 * i + 1];
      const double xj = ring.points[2 * j];
      const double yj = ring.points[2 * j + 1];
      // An edge counts only when exactly one end lies above y. A corner shared by two edges is
      // thus not counted twice on the way through, and a level edge is skipped, so yj - yi is
      // never zero. For (0,0) to (10,10) at y = 5 the crossing is x = 5, so a point at x = 3 flips
      // the flag.
      if ((y < yi) != (y < yj)) {
        const double xc = (xj - xi) * (y - yi) / (yj - yi) + xi;
        if (x < xc) inside = !inside;
      }
    }
  }
  return inside;
}

double RegionMap::Feature::distance(double x, double y, double k, double bound) const {
  double d = bound;
  for (const Ring& ring : rings) {
    // d is in y units, so it is divided by k for x: with d = 100 and k = 0.5 the box grows by 200
    // sideways and 100 up and down. d shrinks as nearer edges are found, which rules out more of
    // the later rings.
    if (x < ring.minX - d / k || x > ring.maxX + d / k || y < ring.minY - d || y > ring.maxY + d) continue;
    const std::size_t n = ring.points.size() / 2;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
      const double ax = (ring.points[2 * j] - x) * k;
      const double ay = ring.points[2 * j + 1] - y;
      const double bx = (ring.points[2 * i] - x) * k - ax;
      const double by = (ring.points[2 * i + 1] - y) - ay;
      const double t = bx * bx + by * by;
      // u is the nearest spot along the edge, held between its two ends. A repeated point makes an
      // edge of no length, and the test keeps it from dividing by zero.
      const double u = t == 0 ? 0.0 : std::clamp(-(ax * bx + ay * by) / t, 0.0, 1.0);
      const double dist = std::hypot(ax + u * bx, ay + u * by);
      if (dist < d) d = dist;
    }
  }
  return d;
}

std::pair<std::optional<std::string>, double> RegionMap::nearest(const std::vector<Feature>& features, double x,
                                                                 double y, double k,
                                                                 const std::optional<std::string>& country) const {
  double d = scale_ * 0.1;
  std::optional<std::string> best;
  // The hyphen keeps the match to whole country codes: "DE-" accepts "DE-BY" but not a longer code
  // that merely starts with "DE".
  const std::string prefix = country ? *country + "-" : std::string();
  for (const Feature& feature : features) {
    if (country && feature.code.compare(0, prefix.size(), prefix) != 0) continue;
    // The best distance so far is passed as the bound, so a feature that is no nearer returns it
    // unchanged and fails the strict test. The first of two equally near features stays.
    const double e = feature.distance(x, y, k, d);
    if (e < d) {
      best = feature.code;
      d = e;
    }
  }
  return {best, d};
}

std::optional<std::string> RegionMap::city(const std::string& country, double x, double y, double k) const {
  const double half = scale_ * 0.5;
  // Squared distances are compared, which spares a root per city; the limit is squared to match.
  double e = half * half;
  const City* best = nullptr;
  for (const City& city : cities_) {
    if (city.country != country) continue;
    const double dx = (city.x - x) * k;
    const double dy = city.y - y;
    const double s = dx * dx + dy * dy;
    if (s < e) {
      best = &city;
      e = s;
    }
  }
  if (!best) return std::nullopt;
  return best->name;
}

RegionPlace RegionMap::place(const std::string& country, std::optional<std::string> region, double x, double y,
                             double k) const {
  // The city search needs the country's bytes as stored, so conversion to UTF-8 happens only for
  // the result.
  return RegionPlace{latin1ToUtf8(country), city(country, x, y, k),
                     region ? std::optional<std::string>(latin1ToUtf8(*region)) : std::nullopt};
}

std::optional<RegionPlace> RegionMap::lookup(double lat, double lon) const {
  // The finiteness tests are needed because NaN would pass both range comparisons.
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180) return std::nullopt;
  const double x = lon * scale_;
  const double y = lat * scale_;
  // At 60 degrees k is 0.5. Near a pole the cosine falls towards zero, and the floor keeps the
  // division by k in distance bounded.
  const double k = std::max(std::cos(lat * std::numbers::pi / 180), 0.01);

  for (const Feature& region : regions_) {
    if (region.contains(x, y)) return place(countryOf(region.code), region.code, x, y, k);
  }
  for (const Feature& country : countries_) {
    // Inside a country but outside every region polygon, a region of that country within the limit
    // is still named; otherwise the place has none.
    if (country.contains(x, y)) return place(country.code, nearest(regions_, x, y, k, country.code).first, x, y, k);
  }
  const auto [region, regionDistance] = nearest(regions_, x, y, k, std::nullopt);
  const auto [country, countryDistance] = nearest(countries_, x, y, k, std::nullopt);
  // On a tie the region wins, since its code yields the country as well.
  if (region && regionDistance <= countryDistance) return place(countryOf(*region), *region, x, y, k);
  if (country) return place(*country, std::nullopt, x, y, k);
  return std::nullopt;
}

}  // namespace kalo::app
