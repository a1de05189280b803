#!/usr/bin/env bash
# Runs the Windows build's tests (scripts/build-windows.sh) under Wine: a
# fresh Wine prefix in a temporary folder for each run, no display, Wine's
# own messages off. The prefix and its server go away at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-windows}"

WINEPREFIX="$(mktemp -d /tmp/kalo-wine-XXXXXX)"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver=/usr/lib/wine/wineserver
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# Making the prefix takes a few seconds; once, before the first test.
new_prefix() {
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  "$wineserver" -w
}
new_prefix

cd "$build"
# Now and then Wine fails to start a program at all: it ends at once
# without a word, before the test runs. A test that fails gets a second
# run for that; one whose checks fail, fails both.
retry=(--repeat until-pass:2)
status=0
ctest --output-on-failure "${retry[@]}" -j "$(nproc)" -E '^(Cases/)?WinHttp' "${@:2}" || status=$?

# The WinHTTP fetch tests talk to the Linux stand-in service over loopback:
# one service for all of them, so they run one at a time. The service comes
# from a Linux build (KALO_STANDIN_SERVICE, else build-linux/ or build/);
# without one the tests skip.
standin="${KALO_STANDIN_SERVICE:-}"
for candidate in "$root/build-linux" "$root/build"; do
  [[ -z "$standin" && -x "$candidate/testing/standin-service/standin-service" ]] &&
    standin="$candidate/testing/standin-service/standin-service"
done
# One pass of the fetch tests against a service of its own.
winhttp_pass() {
  local ca="$WINEPREFIX/standin-ca.pem"
  # OpenSSL takes TLS 1.1 only at security level 0: the service runs there,
  # so that only the client's own minimum refuses its TLS 1.1 host.
  local openssl_conf="$WINEPREFIX/standin-openssl.cnf"
  cat >"$openssl_conf" <<'EOF'
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
EOF
  # The hosts the tests name (tests/common/http/winhttp_transfer_test.cpp).
  coproc STANDIN { OPENSSL_CONF="$openssl_conf" exec "$standin" --ca-out "$ca" --control 0 \
    --host api.kalo.test=127.0.0.2 \
    --host front-a.kalo.test=127.0.0.3,san=origin-a.kalo.test \
    --host front-b.kalo.test=127.0.0.4 \
    --host tls11.kalo.test=127.0.0.5,tls=1.1 \
    --host tls11up.kalo.test=127.0.0.6,tls=1.1+; }
  standin_pid=$STANDIN_PID
  local routes="" line address host port
  while IFS= read -r -t 20 line <&"${STANDIN[0]}"; do
    [[ "$line" == *'"ready"'* ]] && break
    if [[ "$line" == *'"control"'* ]]; then
      KALO_STANDIN_CONTROL="$(sed -E 's/.*"control":([0-9]+).*/\1/' <<<"$line")"
      continue
    fi
    address="$(sed -E 's/.*"address":"([^"]+)".*/\1/' <<<"$line")"
    host="$(sed -E 's/.*"host":"([^"]+)".*/\1/' <<<"$line")"
    port="$(sed -E 's/.*"port":([0-9]+).*/\1/' <<<"$line")"
    routes+="$host:443:$address:$port;"
  done
  KALO_STANDIN_ROUTES="$routes"
  KALO_STANDIN_CA="Z:${ca//\//\\}"
  export KALO_STANDIN_CONTROL KALO_STANDIN_ROUTES KALO_STANDIN_CA
  local failed=0
  ctest --output-on-failure "${retry[@]}" -j 1 -R '^(Cases/)?WinHttp' "$@" || failed=$?
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  standin_pid=""
  return "$failed"
}

if [[ -n "$standin" ]]; then
  standin_pid=""
  trap '[[ -z "$standin_pid" ]] || kill "$standin_pid" 2>/dev/null || true; cleanup' EXIT
  # Now and then, under Wine, every TLS handshake with one of the service's
  # hosts fails (WinHTTP error 12157) for as long as that service runs: a
  # failed pass gets one more, against a new service in a new prefix (the
  # old prefix keeps the old service's CA). Checks that fail, fail both.
  if ! winhttp_pass "${@:2}"; then
    echo "the WinHTTP fetch tests failed: once more, against a new stand-in service" >&2
    cleanup
    WINEPREFIX="$(mktemp -d /tmp/kalo-wine-XXXXXX)"
    new_prefix
    winhttp_pass "${@:2}" || status=$?
  fi
else
  echo "no Linux stand-in service: the WinHTTP fetch tests skip" >&2
  ctest --output-on-failure "${retry[@]}" -j 1 -R '^(Cases/)?WinHttp' "${@:2}" || status=$?
fi
exit "$status"
