#pragma once

// The offline map behind the geo report: country and region polygons and
// city points, read whole from the app's asset, that turn a position into a
// country code, a region code and the nearest city name.
//
// The format, little-endian throughout:
//   header  "KLRM", version u8 (1 or 2), scale u32 (map units per degree),
//           feature count u16;
//   feature code length u8, code (Latin-1), kind u8 (0 region, else
//           country), ring count u16, rings;
//   ring    minX, minY, maxX, maxY (i32, the inclusive box), point count
//           u32, then per point the x and y steps as zigzag LEB128 varints,
//           summed from (0, 0) in wrapping 32-bit arithmetic;
//   cities  (version 2, after the last feature) count u32, then per city
//           name length u8, name (UTF-8), country (2 bytes), x, y (i32).
// Map units: x = longitude × scale, y = latitude × scale.
//
// `parse` and `lookup` are plain C++ over bytes, so that the fuzz target
// and the format's writer need nothing else.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QString;
namespace QCoro {
template <typename T>
class Task;
}

namespace kalo::app {

// The bytes are no region map: a wrong magic or version.
class RegionMapFormatError : public std::runtime_error {
 public:
  RegionMapFormatError() : std::runtime_error("Unknown region map") {}
};

// The bytes end inside a record, or a varint runs over 10 bytes.
class RegionMapRangeError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Where a position lies: always a country; a city and a region when the
// map knows them. Texts in UTF-8.
struct RegionPlace {
  std::string country;
  std::optional<std::string> city;
  std::optional<std::string> region;
  bool operator==(const RegionPlace&) const = default;
};

class RegionMap {
 public:
  // One polygon ring: its box and its points as x0, y0, x1, y1, ...; the
  // last point joins the first.
  struct Ring {
    std::int32_t minX = 0;
    std::int32_t minY = 0;
    std::int32_t maxX = 0;
    std::int32_t maxY = 0;
    std::vector<std::int32_t> points;
  };
  // One region or country. Its code is kept as the file has it, one
  // Latin-1 character per byte.
  struct Feature {
    std::string code;
    std::vector<Ring> rings;
    // Even-odd rule over all rings together, so holes cancel.
    bool contains(double x, double y) const;
    // The smaller of `bound` and the distance of (x, y) from the rings, x
    // differences scaled by `k`.
    double distance(double x, double y, double k, double bound) const;
  };
  struct City {
    std::string name;     // UTF-8 as stored
    std::string country;  // two bytes as stored
    std::int32_t x = 0;
    std::int32_t y = 0;
  };

  // Reads the asset (by default the app's ":/assets/geo/regions.bin") on a
  // worker and parses it; a missing asset or a parse failure is the error.
  static QCoro::Task<RegionMap> load(QString asset);
  static QCoro::Task<RegionMap> load();

  // Throws RegionMapFormatError for a wrong magic or version and
  // RegionMapRangeError where the bytes end inside a record. Counts are
  // trusted, but nothing is reserved beyond what the bytes left can hold.
  static RegionMap parse(std::span<const std::uint8_t> bytes);

  // None for a latitude or longitude out of range or not finite, or a
  // position more than 0.1 degree from every feature. Never throws.
  std::optional<RegionPlace> lookup(double lat, double lon) const;

  const std::vector<Feature>& regions() const { return regions_; }
  const std::vector<Feature>& countries() const { return countries_; }
  const std::vector<City>& cities() const { return cities_; }
  std::uint32_t scale() const { return scale_; }

 private:
  // The code of the nearest feature within 0.1 degree (of `country` only,
  // when given) and its distance, or none and that bound.
  std::pair<std::optional<std::string>, double> nearest(const std::vector<Feature>& features, double x, double y,
                                                        double k, const std::optional<std::string>& country) const;
  // The nearest city of `country` within 0.5 degree.
  std::optional<std::string> city(const std::string& country, double x, double y, double k) const;
  RegionPlace place(const std::string& country, std::optional<std::string> region, double x, double y, double k) const;

  std::vector<Feature> regions_;
  std::vector<Feature> countries_;
  std::vector<City> cities_;
  std::uint32_t scale_ = 0;
};

}  // namespace kalo::app
