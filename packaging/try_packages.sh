#!/usr/bin/env bash
# The packages as a user gets them, on this machine (as root; CI's package
# stage): builds both, lints them, installs them with apt-get, asks the
# probe, installs the Russian test model with the model installer, listens
# once on a private virtual microphone, and purges both packages again, in a
# trap so that a failing step purges too, then checks that nothing is left.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

bash scripts/package.sh
debs=(build/packages/voice-input_*.deb build/packages/voice-input-replay_*.deb)
for deb in "${debs[@]}"; do
  echo "-- $deb"
  dpkg-deb --field "$deb" Package Version Depends Recommends
  dpkg-deb --contents "$deb" | awk '{ print "   " $6 }'
done
echo "-- lintian"
lintian --fail-on error,warning --show-overrides "${debs[@]}"

work="$(mktemp -d /tmp/voice-input-packages.XXXXXX)"
finish() {
  local status=$?
  bash scripts/virtual-mic.sh down "$work/rig" >/dev/null 2>&1 || true
  apt-get purge -y -q voice-input voice-input-replay >/dev/null || status=1
  local left=()
  for deb in "${debs[@]}"; do
    while read -r path; do
      [ -e "$path" ] && [ ! -d "$path" ] && left+=("$path")
    done < <(dpkg-deb --contents "$deb" | awk '{ print substr($6, 2) }')
  done
  for path in /var/lib/voice-input /usr/lib/voice-input /usr/share/doc/voice-input \
    /usr/share/doc/voice-input-replay; do
    [ -e "$path" ] && left+=("$path")
  done
  if dpkg-query -W -f='${db:Status-Abbrev}\n' voice-input voice-input-replay 2>/dev/null |
    grep -qv '^un'; then
    left+=("the packages themselves")
  fi
  if [ "${#left[@]}" -gt 0 ]; then
    echo "left behind after the purge: ${left[*]}" >&2
    status=1
  else
    echo "purged; nothing left behind"
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

expect() {
  if [ "$2" != "$3" ]; then
    printf '%s: got %s, expected %s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
  printf '%s: %s\n' "$1" "$2"
}

apt-get install -y -q "${debs[@]/#/./}" >/dev/null
expect "probe without a model" "$(/usr/bin/voice-input --status)" \
  '{"type":"status","code":"authorized","message":"unavailable"}'

# The Russian test model (models/README.md) as a model archive.
mkdir -p "$work/model/ru-RU-test"
cp -RL "$(pkg-config --variable=modeldir pocketsphinx)/en-us/en-us" "$work/model/ru-RU-test/acoustic"
cp models/ru-RU-test/dictionary.dict models/ru-RU-test/grammar.jsgf "$work/model/ru-RU-test/"
tar -czf "$work/ru-RU-test.tar.gz" -C "$work/model" ru-RU-test
voice-input-install-model "$work/ru-RU-test.tar.gz"
expect "probe with the model" "$(/usr/bin/voice-input --status)" \
  '{"type":"status","code":"authorized","message":"on-device"}'

# One session, the phrase spoken once the tool is ready, as scripts/demo.sh
# does it.
phrase="сегодня хорошая погода"
bash scripts/virtual-mic.sh up "$work/rig" >/dev/null
espeak-ng -v ru -w "$work/phrase.wav" "$phrase"
PULSE_SERVER="unix:$work/rig/native" /usr/bin/voice-input | while IFS= read -r line; do
  printf '%s\n' "$line" >>"$work/lines"
  if [ "$line" = '{"type":"ready"}' ]; then
    bash scripts/virtual-mic.sh play "$work/rig" "$work/phrase.wav" &
  fi
done
sed 's/^/   /' "$work/lines"
expect "the session's last line" "$(tail -n 1 "$work/lines")" \
  "{\"type\":\"final\",\"text\":\"$phrase\"}"

printf '{"results": [{"at_ms": 100, "text": "привет", "final": true}]}\n' >"$work/scenario.json"
expect "voice-input-replay" "$(/usr/bin/voice-input-replay "$work/scenario.json" | tail -n 1)" \
  '{"type":"final","text":"привет"}'
man -w voice-input voice-input-replay voice-input-install-model >/dev/null
