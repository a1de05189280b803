// The shipped region map: reading and parsing the asset, then lookups at
// random points on land and sea, in lookups per second, with the process's
// peak resident memory.
#include "app/features/geo/region_map.h"

#include <QFile>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const long before = peakKiB();
  auto start = std::chrono::steady_clock::now();
  QFile file(QStringLiteral(":/assets/geo/regions.bin"));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "the asset does not open\n");
    return 1;
  }
  const QByteArray bytes = file.readAll();
  const double read = secondsSince(start);
  start = std::chrono::steady_clock::now();
  const kalo::app::RegionMap map = kalo::app::RegionMap::parse(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())));
  const double parsed = secondsSince(start);
  std::printf("asset: %lld bytes, read %.1f ms, parsed %.1f ms (%zu regions, %zu countries, %zu cities)\n",
              static_cast<long long>(bytes.size()), read * 1e3, parsed * 1e3, map.regions().size(),
              map.countries().size(), map.cities().size());

  // Uniform over the sphere's surface, so land and sea come as often as
  // they lie.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_real_distribution<double> longitude(-180, 180);
  constexpr int kLookups = 2000;
  int found = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLookups; ++i) {
    const double lat = std::asin(unit(random)) * 180 / 3.141592653589793;
    if (map.lookup(lat, longitude(random))) ++found;
  }
  const double looked = secondsSince(start);
  std::printf("lookups: %d in %.2f s, %.0f per second, %d on or near land\n", kLookups, looked, kLookups / looked,
              found);
  std::printf("peak memory: %.1f MB before, %.1f MB after\n", double(before) / 1024.0, double(peakKiB()) / 1024.0);
  return 0;
}
