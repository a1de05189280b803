# Sourced by the bench scripts: the repository's root, its build folder
# (KALO_BUILD_DIR, else build/) configured with the benchmarks on, and
# build_target NAME, which builds NAME there.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KALO_BUILD_DIR:-"$root/build"}
"$root/scripts/install-deps.sh" >&2
[[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DKALO_BUILD_BENCHMARKS=ON >&2

build_target() { cmake --build "$build" --target "$1" >&2; }
