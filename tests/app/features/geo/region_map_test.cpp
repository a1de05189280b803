// The region map over fixtures made by the format's writer
// (scripts/make-region-fixtures.sh, sources beside them), over bytes
// written by hand where a single field matters, and the shipped map.
#include "app/features/geo/region_map.h"

#include "tests/app/support/task_outcome.h"

#include <QString>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::runToEnd;

// A missing fixture records a failure but still returns, with empty bytes. Parsing those throws a
// RegionMapRangeError, so the named failure here comes before the exception in the log.
Bytes fixture(const char* name) {
  std::ifstream in(std::string(KALO_GEO_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

RegionMap places(const char* name = "places-v2.bin") { return RegionMap::parse(fixture(name)); }

// Latitude comes first here and in lookup, while the points in the file hold longitude first.
std::optional<RegionPlace> at(const RegionMap& map, double lat, double lon) { return map.lookup(lat, lon); }

// A position and where it lies.
struct PlaceCase {
  const char* name;
  double lat;
  double lon;
  // Empty when the position is expected to lie in no place at all.
  std::optional<RegionPlace> want;
};

// The arguments run country, city, region. One left out must be absent from the result, not just
// unchecked: place("CW") fails if the lookup also finds a city or a region.
RegionPlace place(const char* country, std::optional<std::string> city = std::nullopt,
                  std::optional<std::string> region = std::nullopt) {
  return RegionPlace{country, std::move(city), std::move(region)};
}

// Little-endian writers for hand-made maps.
void u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// Eleven bytes: magic, version at offset 4, units per degree, feature count. At the default scale
// of 1000, a coordinate of 10 is 0.01 degree.
Bytes header(std::uint8_t version, std::uint16_t features, std::uint32_t scale = 1000) {
  Bytes b{'K', 'L', 'R', 'M'};
  u8(b, version);
  u32(b, scale);
  u16(b, features);
  return b;
}
// A country "XX" with one ring of `count` points whose steps follow.
Bytes oneRing(std::uint32_t count, const Bytes& steps) {
  Bytes b = header(1, 1);
  // A feature starts with the length of its code, then the code, a kind byte (1 for a country, 0
  // for a region) and its ring count.
  u8(b, 2);
  b.push_back('X');
  b.push_back('X');
  u8(b, 1);
  u16(b, 1);
  // The ring's box stays all zero even when the points lie outside it. That does for tests that
  // compare the parsed points, but a lookup needs a true box, as the Latin-1 test writes.
  for (int i = 0; i < 4; ++i) u32(b, 0);
  u32(b, count);
  b.insert(b.end(), steps.begin(), steps.end());
  return b;
}

TEST(RegionMap, ParsesTheWritersFileInOrder) {
  const RegionMap map = places();
  EXPECT_EQ(map.scale(), 1000u);
  // The sizes are asserted, not just expected, because the indexing below would run past the end
  // of a shorter list.
  ASSERT_EQ(map.regions().size(), 2u);
  EXPECT_EQ(map.regions()[0].code, "AA-N");
  EXPECT_EQ(map.regions()[1].code, "BB-1");
  ASSERT_EQ(map.countries().size(), 9u);
  EXPECT_EQ(map.countries()[0].code, "AA");
  ASSERT_EQ(map.countries()[4].code, "OV");
  EXPECT_EQ(map.countries()[4].rings.size(), 2u);
  // The square from (0, 0) to (10, 10) degrees, its closing point dropped.
  const RegionMap::Ring& square = map.countries()[0].rings[0];
  EXPECT_EQ(square.points, (std::vector<std::int32_t>{0, 0, 10000, 0, 10000, 10000, 0, 10000}));
  EXPECT_EQ(std::vector<std::int32_t>({square.minX, square.minY, square.maxX, square.maxY}),
            (std::vector<std::int32_t>{0, 0, 10000, 10000}));
  ASSERT_EQ(map.cities().size(), 7u);
  EXPECT_EQ(map.cities()[6].name, "Záhřeb");
  EXPECT_EQ(map.cities()[6].country, "CC");
  // x is longitude in file units: 54 degrees times 1000. The lookup of this city below uses
  // longitude 54.
  EXPECT_EQ(map.cities()[6].x, 54000);
}

TEST(RegionMap, LooksUpPlaces) {
  const RegionMap map = places();
  // Distance limits are exclusive, and a tie goes to the record that comes first in the file.
  // Longitude differences shrink with latitude, but the factor stops at 0.01. With the plain
  // cosine at 89.9 degrees, 20 degrees of longitude would count as about 0.035 and fall within the
  // 0.1 limit; with the floor it counts as 0.2 and finds nothing. Inside follows the even-odd
  // rule, so a point within two rings of one country is outside it.
  for (const PlaceCase& c : {
           PlaceCase{"inside a region and its country", 7, 5, place("AA", "Alpha", "AA-N")},
           PlaceCase{"in a country, no region near", 3, 5, place("AA", std::nullopt)},
           PlaceCase{"in a country, its region 0.05 degree off", 4.95, 5, place("AA", std::nullopt, "AA-N")},
           PlaceCase{"another country's region near is not taken", 7, 10.05, place("BB", "Beta")},
           PlaceCase{"the nearest own region of a country", 4, 14.95, place("BB", std::nullopt, "BB-1")},
           PlaceCase{"at sea, a region as near as its country", 7, -0.05, place("AA", std::nullopt, "AA-N")},
           PlaceCase{"at sea, only a country near", 3, -0.05, place("AA", std::nullopt)},
           PlaceCase{"at sea, nothing within 0.1 degree", 7, -0.2, std::nullopt},
           PlaceCase{"twins: the earlier city wins", 2, 5, place("AA", "West Twin")},
           PlaceCase{"a city exactly 0.5 degree off is not chosen", 0, 35, place("EQ", std::nullopt)},
           PlaceCase{"a city just within 0.5 degree", 0, 38, place("EQ", "Inside")},
           PlaceCase{"a UTF-8 city name", 1, 54, place("CC", "Záhřeb")},
           PlaceCase{"clockwise ring", 1, 51, place("CW")},
           PlaceCase{"anticlockwise ring", 1.9, 54.9, place("CC")},
           PlaceCase{"overlapping rings: the overlap is outside", 2, 63, std::nullopt},
           PlaceCase{"overlapping rings: one ring alone", 2, 61, place("OV")},
           PlaceCase{"a hole is outside", 3, 73, std::nullopt},
           PlaceCase{"around the hole", 1, 73, place("HO")},
           PlaceCase{"on the left edge: inside", 3, 0, place("AA", std::nullopt)},
           PlaceCase{"on the right edge of the box: the neighbour's left edge", 3, 10, place("BB", std::nullopt)},
           // At 89.9 degrees the longitude factor is 0.01, not cos = 0.0017:
           // 5 degrees of longitude off is 0.05, 20 degrees is 0.2.
           PlaceCase{"polar, 5 degrees of longitude off", 89.9, 6, place("PF")},
           PlaceCase{"polar, 20 degrees of longitude off", 89.9, 21, std::nullopt},
           PlaceCase{"latitude 90 and longitude -180 are taken", 90, -180, place("PP")},
           PlaceCase{"latitude over 90", 90.0001, 0, std::nullopt},
           PlaceCase{"longitude over 180", 89.99, 180.5, std::nullopt},
           PlaceCase{"latitude NaN", std::nan(""), 5, std::nullopt},
           PlaceCase{"longitude infinite", 7, std::numeric_limits<double>::infinity(), std::nullopt},
           PlaceCase{"latitude minus infinity", -std::numeric_limits<double>::infinity(), 5, std::nullopt},
       }) {
    // All rows share one expectation line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(at(map, c.lat, c.lon), c.want);
  }
}

TEST(RegionMap, AVersionOneFileHasNoCities) {
  const RegionMap map = places("places-v1.bin");
  EXPECT_TRUE(map.cities().empty());
  EXPECT_EQ(map.regions().size(), 2u);
  // The same position gives the city Alpha in the version 2 file. Without a city table the country
  // and region must still be found.
  EXPECT_EQ(at(map, 7, 5), place("AA", std::nullopt, "AA-N"));
}

TEST(RegionMap, RefusesOtherFilesAndCutOnes) {
  Bytes v3 = fixture("places-v2.bin");
  // Offset 4 is the version byte, right after the four bytes of magic.
  v3[4] = 3;
  Bytes magic = fixture("places-v2.bin");
  magic[0] = 'X';
  // The last entry is only five bytes long. It must be refused for its magic, not for its length,
  // so the magic has to be checked before the rest of the header is read.
  for (const Bytes& unknown : {v3, magic, Bytes{'X', 'L', 'R', 'M', 1}}) {
    try {
      RegionMap::parse(unknown);
      // Reached only when parse returns. The failure doesn't end the test, so the remaining inputs
      // are still tried.
      ADD_FAILURE() << "parsed";
    } catch (const RegionMapFormatError& e) {
      EXPECT_STREQ(e.what(), "Unknown region map");
    }
  }
  const Bytes whole = fixture("places-v2.bin");
  // Every cut, from inside the magic to the last city.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    // A cut inside the magic, such as "KLR", counts as running out of bytes and not as an unknown
    // format. The span only views the bytes, so `whole` has to outlive the call.
    EXPECT_THROW(RegionMap::parse(std::span(whole.data(), size)), RegionMapRangeError);
  }
  // Bytes after the last record are not read.
  Bytes longer = whole;
  longer.push_back(0xFF);
  EXPECT_EQ(RegionMap::parse(longer).cities().size(), 7u);
}

TEST(RegionMap, StepsAreZigzagVarintsSummedIn32Bits) {
  // 0 to 4 decode to 0, -1, 1, -2, 2.
  const RegionMap small = RegionMap::parse(oneRing(3, {0, 1, 2, 3, 4, 0}));
  // Steps alternate between x and y, each with its own running sum: x goes 0, 0+1, 1+2 and y goes
  // -1, -1-2, -3+0.
  EXPECT_EQ(small.countries()[0].rings[0].points, (std::vector<std::int32_t>{0, -1, 1, -3, 3, -3}));
  // 2^32 - 2 decodes to 2^31 - 1; one more step of 1 wraps to -2^31.
  const Bytes big{0xFE, 0xFF, 0xFF, 0xFF, 0x0F};
  // Two points: x steps by 2^31 - 1 and then by 1 (written as 2), while y stays at 0.
  Bytes steps = big;
  steps.push_back(0);
  steps.push_back(2);
  steps.push_back(0);
  const RegionMap wrapped = RegionMap::parse(oneRing(2, steps));
  EXPECT_EQ(wrapped.countries()[0].rings[0].points,
            (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max(), 0,
                                       std::numeric_limits<std::int32_t>::min(), 0}));
  // Ten bytes are the most a varint takes; the eleventh is refused.
  const Bytes ten{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // At seven bits a byte, the final 1 lands on bit 63. The low 32 bits are zero, so the step is 0.
  Bytes tenSteps = ten;
  tenSteps.push_back(0);
  EXPECT_EQ(RegionMap::parse(oneRing(1, tenSteps)).countries()[0].rings[0].points, (std::vector<std::int32_t>{0, 0}));
  const Bytes eleven{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0};
  // The trailing 0 is there for y, so the bytes don't run out: the error comes from the varint's
  // length.
  EXPECT_THROW(RegionMap::parse(oneRing(1, eleven)), RegionMapRangeError);
}

// A count the bytes cannot hold fails at the cut without reserving room
// for it (2^32 - 1 points would be 32 GiB).
TEST(RegionMap, AHugeCountInAFewBytesIsARangeError) {
  // Ten zero bytes hold five points of two one-byte steps each, so the reading gets under way
  // before it meets the end.
  EXPECT_THROW(RegionMap::parse(oneRing(0xFFFFFFFFu, Bytes(10, 0))), RegionMapRangeError);
  // With no features, the city count follows the header directly.
  Bytes cities = header(2, 0);
  u32(cities, 0xFFFFFFFFu);
  cities.insert(cities.end(), 10, 0);
  EXPECT_THROW(RegionMap::parse(cities), RegionMapRangeError);
}

// Codes are Latin-1 in the file and UTF-8 in a result; a code under two
// characters is its own country.
TEST(RegionMap, CodesAreLatin1AndShortOnesAreTheirOwnCountry) {
  // Version 1, so no city table has to follow the ring.
  Bytes b = header(1, 1);
  u8(b, 1);
  b.push_back(0xC9);  // "É"
  u8(b, 0);           // a region
  u16(b, 1);
  // The square (0, 0) to (10, 10) in units.
  u32(b, 0);
  u32(b, 0);
  u32(b, 10);
  u32(b, 10);
  u32(b, 4);
  // Zigzag steps: 20 is +10 and 19 is -10. The corners are (0, 0), (10, 0), (10, 10) and (0, 10),
  // with no closing point.
  b.insert(b.end(), {0, 0, 20, 0, 0, 20, 19, 0});
  const RegionMap map = RegionMap::parse(b);
  // 0.005 degree is 5 units, the middle of the square. The byte 0xC9 comes back as the two UTF-8
  // bytes C3 89, both as the region and as its country.
  EXPECT_EQ(map.lookup(0.005, 0.005), place("\xC3\x89", std::nullopt, "\xC3\x89"));
}

// The shipped map, read as the geo report reads it.
TEST(ShippedRegionMap, KnownPlacesGiveTheirCountryRegionAndCity) {
  const auto loaded = runToEnd(RegionMap::load());
  ASSERT_TRUE(loaded.value) << "the asset does not load";
  // Refers into `loaded`, which has to stay alive for the rest of the test.
  const RegionMap& map = *loaded.value;
  // Lower bounds, not exact counts: the map's data may change without breaking the test, but a
  // table that comes out largely empty fails.
  EXPECT_GT(map.regions().size(), 4000u);
  EXPECT_GT(map.countries().size(), 200u);
  EXPECT_GT(map.cities().size(), 100000u);
  for (const PlaceCase& c : {
           PlaceCase{"Moscow", 55.7558, 37.6173, RegionPlace{"RU", "Moscow", "RU-MOW"}},
           PlaceCase{"Berlin", 52.5200, 13.4050, RegionPlace{"DE", "Berlin", "DE-BE"}},
           PlaceCase{"Tokyo", 35.6895, 139.6917, RegionPlace{"JP", "Tokyo", "JP-13"}},
           PlaceCase{"São Paulo", -23.5505, -46.6333, RegionPlace{"BR", "São Paulo", "BR-SP"}},
           PlaceCase{"the middle of the Atlantic", 0, -30, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const std::optional<RegionPlace> got = map.lookup(c.lat, c.lon);
    // On a mismatch, prints what was found, with "-" for an absent city or region.
    EXPECT_EQ(got, c.want) << (got ? got->country + " " + got->city.value_or("-") + " " + got->region.value_or("-")
                                   : std::string("none"));
  }
}

TEST(ShippedRegionMap, AMissingAssetIsTheLoadsError) {
  // The ":/" prefix is a Qt resource path. A resource that isn't there has to end the task with an
  // error, not with an empty map.
  const auto loaded = runToEnd(RegionMap::load(QStringLiteral(":/assets/geo/none.bin")));
  ASSERT_TRUE(loaded.error);
  EXPECT_FALSE(loaded.value);
}

}  // namespace
}  // namespace kalo::app
