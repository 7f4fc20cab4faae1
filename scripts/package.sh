#!/usr/bin/env bash
# Builds the packages into build/packages/ from a release build of its own
# (build/package): on Linux the Debian packages voice-input and
# voice-input-replay, on macOS the tarball of the tool. Installs the missing
# build dependencies first (scripts/packages.txt) on Debian.
# Usage: package.sh [EXTRA CMAKE ARGUMENTS]; VOICE_INPUT_JOBS caps the build's
# parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/package
out=build/packages
jobs="${VOICE_INPUT_JOBS:-$(getconf _NPROCESSORS_ONLN)}"
mkdir -p "$out"

# Stamps in the packages (the changelog, the manual pages' dates) come from
# the last commit, so the same tree packages the same way.
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
export SOURCE_DATE_EPOCH

if [ "$(uname -s)" = Darwin ]; then
  # The host app's tarball, from the macos-universal preset's build: one
  # binary for both architectures (every library it links must then be
  # universal: pass -DUTF8PROC_ARCHIVE=..., as the workflow does), without
  # the tests.
  build=build/macos-universal
  cmake --preset macos-universal "$@"
  cmake --build --preset macos-universal --parallel "$jobs"
  (cd "$build" && cpack -G TGZ -B "$PWD/cpack")
  rm -f "$out"/voice-input-*-macos-*.tar.gz
  mv "$build"/cpack/voice-input-*-macos-*.tar.gz "$out"/
  ls -l "$out"/voice-input-*-macos-*.tar.gz
  exit 0
fi

mapfile -t packages < scripts/packages.txt
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
    missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's hardening and optimisation flags, the preprocessor's included,
# with the release build's own after them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOICE_INPUT_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DVOICE_INPUT_MODEL_DIR=/var/lib/voice-input/models \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DVOICE_INPUT_DLOPEN_DEPENDS="$(bash packaging/dlopen-depends.sh .)" "$@" >/dev/null
cmake --build "$build" --parallel "$jobs"
rm -rf "$build/cpack"
(cd "$build" && cpack -G DEB -B "$PWD/cpack")
rm -f "$out"/voice-input_*.deb "$out"/voice-input-replay_*.deb
mv "$build"/cpack/*.deb "$out"/
ls -l "$out"/*.deb
