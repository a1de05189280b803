#!/usr/bin/env bash
# Writes the region map test fixtures from their GeoJSON and city list with
# the format's writer: a version 2 map with cities and a version 1 map of
# the same features. Run it after changing the sources; commit the maps.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fixtures="$root/tests/app/features/geo/fixtures"
writer="$root/scripts/write-region-map.py"
python3 "$writer" --version 2 --scale 1000 --features "$fixtures/places.geojson" \
  --cities "$fixtures/places-cities.json" "$fixtures/places-v2.bin"
python3 "$writer" --version 1 --scale 1000 --features "$fixtures/places.geojson" "$fixtures/places-v1.bin"
# The fuzz target's seeds: the same maps.
mkdir -p "$root/tests/fuzz/corpus/region_map"
cp "$fixtures/places-v2.bin" "$fixtures/places-v1.bin" "$root/tests/fuzz/corpus/region_map/"
