#!/usr/bin/env bash
# The Depends of the libraries voice-input opens at run time, which
# dpkg-shlibdeps cannot see: for each, the package that ships its versioned
# name here, at the lowest version whose symbols file has every function the
# tool binds (the X(...) list in the header that names the library).
# Prints one comma-separated Depends value. Usage: dlopen-depends.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"

depends() {
  local header="$source_dir/$1" soname package symbols version=0 function line found
  soname="$(grep -oE '"lib[a-z0-9_-]+\.so\.[0-9]+"' "$header" | head -n 1 | tr -d '"')"
  [ -n "$soname" ] || { echo "no library name in $header" >&2; exit 1; }
  package="$(dpkg-query -S "/usr/lib/$multiarch/$soname" | head -n 1 | cut -d: -f1)"
  symbols="$(dpkg-query --control-path "$package" symbols)"
  [ -f "$symbols" ] || { echo "$package has no symbols file" >&2; exit 1; }
  mapfile -t functions < <(grep -oE '^  X\([a-z0-9_]+\)' "$header" | sed 's/^  X(\(.*\))$/\1/')
  [ "${#functions[@]}" -gt 0 ] || { echo "no functions listed in $header" >&2; exit 1; }
  for function in "${functions[@]}"; do
    found=''
    while read -r line; do
      found="${line##* }"
    done < <(grep -E "^ $function@" "$symbols")
    [ -n "$found" ] || { echo "$function is not in $package's symbols" >&2; exit 1; }
    if dpkg --compare-versions "$found" gt "$version"; then version="$found"; fi
  done
  printf '%s (>= %s)' "$package" "$version"
}

printf '%s, %s\n' "$(depends platform/linux/pulse_library.h)" \
  "$(depends platform/linux/soxr_library.h)"
