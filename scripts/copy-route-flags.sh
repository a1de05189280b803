#!/usr/bin/env bash
# Copies the route flags into app/assets/route_flags: the 4x3 pictures of
# every two-letter code of the npm package flag-icons 7.6.0 (the version of
# the language flags), unchanged, named by the code in capitals.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
version=7.6.0
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
curl -fsSL "https://registry.npmjs.org/flag-icons/-/flag-icons-${version}.tgz" -o "$work/flags.tgz"
tar -xzf "$work/flags.tgz" -C "$work"
out="$root/app/assets/route_flags"
rm -f "$out"/*.svg
for file in "$work"/package/flags/4x3/[a-z][a-z].svg; do
  code="$(basename "$file" .svg)"
  cp "$file" "$out/${code^^}.svg"
done
ls "$out"/*.svg | wc -l
