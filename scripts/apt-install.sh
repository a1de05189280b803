#!/usr/bin/env bash
# Installs those of the Debian packages named as arguments that are missing
# (through sudo when not root); nothing when all are there.
set -euo pipefail
missing=()
for p in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} > 0)) || exit 0

sudo_cmd=()
if ((EUID != 0)); then
  sudo_cmd=(sudo -n)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
