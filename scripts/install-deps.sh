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
  qml6-module-qtquick-dialogs
  qml6-module-qt-labs-folderlistmodel
  qt6-translations-l10n
  fonts-noto-core
  fonts-noto-cjk
  fonts-noto-color-emoji
  fonts-inter
  fonts-font-awesome
  qt6-image-formats-plugins
  qt6-positioning-dev
  libqt6positioning6-plugins
  dbus
  dbus-daemon
  xvfb
  xauth
  xdotool
  v2ray
)

sudo_cmd=()
((EUID == 0)) || sudo_cmd=(sudo -n)
systemd_runs=false
[[ -d /run/systemd/system ]] && systemd_runs=true
systemctl=/bin/systemctl
[[ -x /usr/bin/systemctl ]] && systemctl=/usr/bin/systemctl

# v2ray is only the tunnel tests' proxy core and server, run by the tests
# themselves. Its package ships a system service, a proxy on all addresses
# with the package's fixed id. It is masked before the package comes, with
# the link to /dev/null that `systemctl mask` writes, which needs no running
# systemd: so it is never enabled or started on a machine set up here.
unit=/etc/systemd/system/v2ray.service
mask_v2ray() {
  "${sudo_cmd[@]}" mkdir -p "${unit%/*}" && "${sudo_cmd[@]}" ln -sfn /dev/null "$unit" || return 1
  if $systemd_runs; then
    "${sudo_cmd[@]}" "$systemctl" daemon-reload
    # One that an earlier set-up left running.
    "${sudo_cmd[@]}" "$systemctl" stop v2ray.service 2>/dev/null || true
  fi
}
if [[ "$(readlink "$unit" 2>/dev/null)" != /dev/null ]]; then
  if [[ "$(dpkg-query -W -f='${Status}' v2ray 2>/dev/null)" != "install ok installed" ]]; then
    mask_v2ray
  elif ! mask_v2ray; then
    # Installed by someone else; nothing here installs it.
    echo "warning: could not mask v2ray.service (needs root): its package may run a proxy on all addresses" >&2
  fi
fi

"$(dirname "${BASH_SOURCE[0]}")/apt-install.sh" "${packages[@]}"
