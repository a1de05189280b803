#!/usr/bin/env python3
"""Writes a region map (the app's assets/geo/regions.bin format).

Features come from GeoJSON FeatureCollections whose features carry the
properties "code" (a country's two-letter code, or a region's "CC-..." code)
and "kind" ("region" or "country"), with Polygon or MultiPolygon geometry;
every ring, holes included, becomes a ring of the map. Cities come from a
JSON list of objects with "name", "country", "lat" and "lon". Coordinates
are rounded to map units (degrees x scale); a ring's closing point and
points that round onto the one before are dropped, and with --simplify a
ring is thinned by Douglas-Peucker to that many units (never below three
points).

Usage: write-region-map.py [--version 1|2] [--scale N] [--simplify UNITS]
       [--features FILE]... [--cities FILE] OUTPUT
"""

import argparse
import json
import struct
import sys


def zigzag(v):
    return v * 2 if v >= 0 else -v * 2 - 1


def varint(v):
    out = bytearray()
    while True:
        byte = v & 0x7F
        v >>= 7
        if v:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def simplify(points, tolerance):
    """Douglas-Peucker over an open list of (x, y); keeps the ends."""
    if tolerance <= 0 or len(points) <= 3:
        return points
    keep = [False] * len(points)
    keep[0] = keep[-1] = True
    stack = [(0, len(points) - 1)]
    while stack:
        first, last = stack.pop()
        ax, ay = points[first]
        bx, by = points[last]
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy
        best, where = -1.0, None
        for i in range(first + 1, last):
            px, py = points[i]
            if length2 == 0:
                d2 = (px - ax) ** 2 + (py - ay) ** 2
            else:
                t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
                d2 = (px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2
            if d2 > best:
                best, where = d2, i
        if where is not None and best > tolerance * tolerance:
            keep[where] = True
            stack.append((first, where))
            stack.append((where, last))
    thinned = [p for p, k in zip(points, keep) if k]
    return thinned if len(thinned) >= 3 else points[:3]


def ring_points(coordinates, scale, tolerance):
    points = []
    for lon, lat, *_ in coordinates:
        p = (round(lon * scale), round(lat * scale))
        if not points or points[-1] != p:
            points.append(p)
    if len(points) > 1 and points[0] == points[-1]:
        points.pop()
    # The first point is the start of an open chain: thinning a closed ring
    # keeps it and its neighbour at the far end.
    return simplify(points, tolerance)


def encode_ring(points):
    xs = [x for x, _ in points]
    ys = [y for _, y in points]
    out = bytearray(struct.pack("<iiiiI", min(xs), min(ys), max(xs), max(ys), len(points)))
    px = py = 0
    for x, y in points:
        out += varint(zigzag(x - px)) + varint(zigzag(y - py))
        px, py = x, y
    return bytes(out)


def rings_of(geometry):
    if geometry["type"] == "Polygon":
        return list(geometry["coordinates"])
    if geometry["type"] == "MultiPolygon":
        return [ring for polygon in geometry["coordinates"] for ring in polygon]
    raise ValueError("unsupported geometry " + geometry["type"])


def main():
    parser = argparse.ArgumentParser(description="Writes a region map.")
    parser.add_argument("--version", type=int, choices=(1, 2), default=2)
    parser.add_argument("--scale", type=int, default=1000, help="map units per degree")
    parser.add_argument("--simplify", type=float, default=0, help="Douglas-Peucker tolerance in map units")
    parser.add_argument("--features", action="append", default=[], help="a GeoJSON FeatureCollection")
    parser.add_argument("--cities", help="a JSON list of cities")
    parser.add_argument("output")
    args = parser.parse_args()

    records = []
    for path in args.features:
        with open(path, encoding="utf-8") as f:
            collection = json.load(f)
        for feature in collection["features"]:
            code = feature["properties"]["code"].encode("latin-1")
            kind = 0 if feature["properties"]["kind"] == "region" else 1
            rings = []
            for coordinates in rings_of(feature["geometry"]):
                points = ring_points(coordinates, args.scale, args.simplify)
                if points:
                    rings.append(encode_ring(points))
            if len(code) > 255 or len(rings) > 0xFFFF:
                raise ValueError("feature %s does not fit the format" % code)
            records.append(struct.pack("<B", len(code)) + code + struct.pack("<BH", kind, len(rings)) + b"".join(rings))
    if len(records) > 0xFFFF:
        raise ValueError("more than 65535 features")

    out = bytearray(b"KLRM" + struct.pack("<BIH", args.version, args.scale, len(records)))
    for record in records:
        out += record
    cities = 0
    if args.version == 2:
        listed = []
        if args.cities:
            with open(args.cities, encoding="utf-8") as f:
                listed = json.load(f)
        out += struct.pack("<I", len(listed))
        for city in listed:
            name = city["name"].encode("utf-8")
            if len(name) > 255:
                name = name[:255].decode("utf-8", "ignore").encode("utf-8")
            country = city["country"].encode("latin-1")
            if len(country) != 2:
                raise ValueError("city %s has no two-letter country" % city["name"])
            out += struct.pack("<B", len(name)) + name + country
            out += struct.pack("<ii", round(city["lon"] * args.scale), round(city["lat"] * args.scale))
        cities = len(listed)
    with open(args.output, "wb") as f:
        f.write(out)
    print("%s: %d features, %d cities, %d bytes" % (args.output, len(records), cities, len(out)), file=sys.stderr)


if __name__ == "__main__":
    main()
