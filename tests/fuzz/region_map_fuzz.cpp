// RegionMap::parse on arbitrary bytes, then lookups on what parsed: only
// the format's two errors may come out, and a parsed map answers every
// position without failing (the sanitizers of the fuzz build watch).
#include "app/features/geo/region_map.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<kalo::app::RegionMap> map;
  try {
    map = kalo::app::RegionMap::parse(std::span(data, size));
  } catch (const kalo::app::RegionMapFormatError&) {
    return 0;
  } catch (const kalo::app::RegionMapRangeError&) {
    return 0;
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double fixed[][2] = {{0, 0},     {7, 5},     {55.75, 37.62}, {-33.9, 18.4}, {90, -180},
                                 {-90, 180}, {89.9, 21}, {90.0001, 0},   {0, 180.5},    {inf, 0}};
  for (const auto& p : fixed) (void)map->lookup(p[0], p[1]);
  (void)map->lookup(std::numeric_limits<double>::quiet_NaN(), 0);
  // Positions from the input's last 16 bytes, as doubles bit for bit and
  // as degrees scaled into range.
  if (size >= 16) {
    double lat = 0;
    double lon = 0;
    std::memcpy(&lat, data + size - 16, 8);
    std::memcpy(&lon, data + size - 8, 8);
    (void)map->lookup(lat, lon);
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, data + size - 16, 4);
    std::memcpy(&b, data + size - 8, 4);
    (void)map->lookup(double(a) / 4294967295.0 * 180 - 90, double(b) / 4294967295.0 * 360 - 180);
  }
  return 0;
}
