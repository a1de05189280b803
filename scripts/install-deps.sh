#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: apt-get
# runs only when a package is missing, and never asks anything.
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++
  pkg-config
  nlohmann-json3-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  clang
  libclang-rt-14-dev
  ca-certificates
  libcurl4-openssl-dev
  libssl-dev
  zlib1g-dev
  qt6-base-dev
  qt6-httpserver-dev
  qt6-websockets-dev
  qt6-declarative-dev
  qt6-declarative-dev-tools
  qt6-svg-dev
  qcoro-qt6-dev
  qml6-module-qtqml
  qml6-module-qtquick
  qml6-module-qtquick-controls
  qml6-module-qtquick-layouts
  qml6-module-qtquick-templates
  qml6-module-qtquick-window
  qml6-module-qtqml-workerscript
  qt6-translations-l10n
  fonts-noto-core
  fonts-noto-cjk
  xvfb
  xauth
  v2ray
)

"$(dirname "${BASH_SOURCE[0]}")/apt-install.sh" "${packages[@]}"

# v2ray is only the tunnel tests' proxy core and server, run by the tests
# themselves. Its package enables a system service that listens on all
# addresses: keep that off wherever systemd runs (without systemd nothing
# starts it).
if [[ -d /run/systemd/system ]]; then
  sudo_cmd=()
  ((EUID == 0)) || sudo_cmd=(sudo -n)
  systemctl=/bin/systemctl
  [[ -x /usr/bin/systemctl ]] && systemctl=/usr/bin/systemctl
  if "$systemctl" is-enabled --quiet v2ray.service 2>/dev/null ||
    "$systemctl" is-active --quiet v2ray.service 2>/dev/null; then
    "${sudo_cmd[@]}" "$systemctl" disable --now v2ray.service
  fi
fi
