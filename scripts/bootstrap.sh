#!/usr/bin/env bash
# Installs the build and test dependencies (Debian 12 or later, packages in
# scripts/packages.txt), then configures and builds the default preset.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
mapfile -t packages < scripts/packages.txt
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"

cmake --preset default
cmake --build --preset default
