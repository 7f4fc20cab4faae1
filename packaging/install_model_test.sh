#!/usr/bin/env bash
# voice-input-install-model on archives made here: the Russian test model
# with its files renamed, a tiny hand-written ARPA model and its binary form,
# Debian's English model with its two language models, and archives that are
# damaged or hostile. The installer under test is the build's copy, which
# installs into ROOT/models with the built checker.
# Usage: install_model_test.sh INSTALLER CHECKER ROOT EN_US_DIR RU_TEST_DIR
set -uo pipefail
installer="$1" checker="$2" root="$3" en_us="$4" ru_test="$5"
models="$root/models"
fixtures="$root/fixtures"
rm -rf "$root"
mkdir -p "$fixtures"

failures=0
fail() {
  echo "FAIL: $case: $1" >&2
  sed 's/^/  stdout: /' "$root/out" >&2
  sed 's/^/  stderr: /' "$root/err" >&2
  failures=$((failures + 1))
}
# run STATUS ARGS...: the installer with ARGS exits with STATUS.
run() {
  local want="$1" got
  shift
  "$installer" "$@" >"$root/out" 2>"$root/err"
  got=$?
  [ "$got" = "$want" ] || fail "exit $got, expected $want"
}
says() { grep -qF -- "$2" "$root/$1" || fail "$1 lacks: $2"; }
current() { readlink "$models/${1:-ru-RU}"; }
versions() { find "$models/.versions/${1:-ru-RU}" -mindepth 1 -maxdepth 1 | wc -l; }

# The Russian test model as a model archive would hold it: a top folder, the
# acoustic model under a name of its own, the dictionary and grammar renamed.
good="$fixtures/good/ru-test-1.0"
mkdir -p "$good"
cp -RL "$en_us/en-us" "$good/acoustic-model"
cp "$ru_test/dictionary.dict" "$good/words.dic"
cp "$ru_test/grammar.jsgf" "$good/phrases.gram"
tar -czf "$fixtures/good.tar.gz" -C "$fixtures/good" .
(cd "$fixtures/good" && zip -qr "$fixtures/good.zip" .)

# variant NAME EDIT: a copy of the good model, changed by EDIT (run in it),
# packed as NAME.tar.gz.
variant() {
  local dir="$fixtures/$1"
  cp -R "$fixtures/good" "$dir"
  (cd "$dir/ru-test-1.0" && eval "$2")
  tar -czf "$fixtures/$1.tar.gz" -C "$dir" .
}
cat >"$fixtures/tiny.arpa" <<'EOF'
\data\
ngram 1=4
ngram 2=3

\1-grams:
-0.6021 </s>
-99.0000 <s> -0.3010
-0.6021 привет -0.3010
-0.6021 мир -0.3010

\2-grams:
-0.1761 <s> привет
-0.1761 привет мир
-0.1761 мир </s>

\end\
EOF
sphinx_lm_convert -i "$fixtures/tiny.arpa" -ifmt arpa -o "$fixtures/tiny.lm.bin" -ofmt bin \
  >/dev/null 2>&1 || echo "cannot make the binary language model" >&2
variant arpa 'rm phrases.gram; cp "$fixtures/tiny.arpa" words.lm'
variant binary 'rm phrases.gram; cp "$fixtures/tiny.lm.bin" model.lm.bin'
variant damaged-mdef 'head -c 2000 acoustic-model/mdef > m && mv m acoustic-model/mdef'
variant no-dictionary 'rm words.dic'
variant broken-arpa 'rm phrases.gram; head -n 8 "$fixtures/tiny.arpa" > words.lm'

# Hostile archives, which tar and zip will not make by themselves.
python3 - "$fixtures" "$root" <<'EOF'
import io, sys, tarfile, zipfile
fixtures, root = sys.argv[1], sys.argv[2]
def tar(name, add):
    with tarfile.open(f"{fixtures}/{name}.tar.gz", "w:gz") as t:
        info = tarfile.TarInfo("model/words.dic"); data = b"x X\n"; info.size = len(data)
        t.addfile(info, io.BytesIO(data))
        add(t)
def entry(t, name, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name); info.type = kind; info.linkname = link
    data = b"" if kind != tarfile.REGTYPE else b"escaped\n"; info.size = len(data)
    t.addfile(info, io.BytesIO(data))
tar("dotdot", lambda t: entry(t, "model/../../escaped"))
tar("absolute", lambda t: entry(t, f"{root}/escaped"))
tar("symlink", lambda t: entry(t, "model/acoustic", tarfile.SYMTYPE, "/usr/share"))
tar("hardlink", lambda t: entry(t, "model/words2.dic", tarfile.LNKTYPE, "model/words.dic"))
tar("fifo", lambda t: entry(t, "model/feat.params", tarfile.FIFOTYPE))
with zipfile.ZipFile(f"{fixtures}/dotdot.zip", "w") as z:
    z.writestr("model/words.dic", "x X\n")
    z.writestr("../escaped", "escaped\n")
EOF

case="the renamed test model, from a .tar.gz"
run 0 "$fixtures/good.tar.gz"
says out "acoustic model  ru-test-1.0/acoustic-model"
says out "dictionary      ru-test-1.0/words.dic"
says out "language model  ru-test-1.0/phrases.gram (JSGF grammar)"
says out "$models/ru-RU points to it now"
first="$(current)"
[ -f "$models/ru-RU/acoustic/mdef" ] && cmp -s "$models/ru-RU/grammar.jsgf" "$ru_test/grammar.jsgf" &&
  cmp -s "$models/ru-RU/dictionary.dict" "$ru_test/dictionary.dict" || fail "the layout is not the model's"
"$checker" model "$models/ru-RU" 2>"$root/err" || fail "the tool's checks refuse what was installed"
[ -z "$(find "$models/ru-RU/" ! -perm -a+r)" ] || fail "some files are not readable by every user"

case="the same from a .zip, which keeps the one it replaces"
run 0 "$fixtures/good.zip"
says out "The previous version is kept in $models/$first."
second="$(current)"
[ "$second" != "$first" ] && [ "$(versions)" = 2 ] || fail "expected two versions, $(versions)"

case="a third version removes the first"
run 0 "$fixtures/good.tar.gz"
[ "$(versions)" = 2 ] && [ ! -e "$models/$first" ] && [ -e "$models/$second" ] ||
  fail "expected the current and the previous version only: $(ls -A "$models/.versions/ru-RU")"

case="a damaged mdef leaves the installed model as it was"
before="$(current)"
run 1 "$fixtures/damaged-mdef.tar.gz"
says err "acoustic/mdef is cut short"
says err "nothing was changed"
[ "$(current)" = "$before" ] && [ "$(versions)" = 2 ] || fail "the installed model changed"

case="no dictionary"
run 1 "$fixtures/no-dictionary.tar.gz"
says err "holds no dictionary"
[ "$(current)" = "$before" ] || fail "the installed model changed"

case="an ARPA model, converted to the binary form"
run 0 "$fixtures/arpa.tar.gz"
says out "ru-test-1.0/words.lm (arpa, converted to binary)"
[ "$(head -c 19 "$models/ru-RU/language.lm.bin")" = "Trie Language Model" ] &&
  [ ! -e "$models/ru-RU/grammar.jsgf" ] || fail "language.lm.bin is not the binary model"

case="an ARPA model without sphinx_lm_convert, installed as text"
# Every program there is but the converter.
bin="$root/bin-without-converter"
mkdir -p "$bin"
for program in /usr/bin/* /bin/*; do
  [ "${program##*/}" = sphinx_lm_convert ] || ln -sf "$program" "$bin/"
done
PATH="$bin" run 0 "$fixtures/arpa.tar.gz"
says out "without sphinx_lm_convert"
cmp -s "$models/ru-RU/language.lm" "$fixtures/tiny.arpa" || fail "language.lm is not the ARPA model"

case="an ARPA model the converter cannot read"
before="$(current)"
run 1 "$fixtures/broken-arpa.tar.gz"
says err "could not read ru-test-1.0/words.lm"
[ "$(current)" = "$before" ] || fail "the installed model changed"

case="a binary language model, installed as it is"
run 0 "$fixtures/binary.tar.gz"
cmp -s "$models/ru-RU/language.lm.bin" "$fixtures/tiny.lm.bin" || fail "language.lm.bin changed"

case="Debian's English model: two language models"
before="$(current)"
run 1 "$en_us" en-US
says err "several files that could be the language model"
says err "  en-us-phone.lm.bin"
says err "  en-us.lm.bin"
says err "--language"
[ ! -e "$models/en-US" ] || fail "a model was installed"
case="Debian's English model, the word model named"
run 0 --language en-us.lm.bin "$en_us" en-US
says out "language model  en-us.lm.bin (binary)"
cmp -s "$models/en-US/language.lm.bin" "$en_us/en-us.lm.bin" || fail "not the word model"
[ "$(current)" = "$before" ] || fail "another locale's model changed"

case="a model laid out by hand is replaced, and kept"
rm -rf "$models/ru-RU"
cp -R "$fixtures/good/ru-test-1.0" "$models/ru-RU"
run 0 "$fixtures/good.tar.gz"
says out "previous version is kept in $models/.versions/ru-RU/by-hand-"
[ -L "$models/ru-RU" ] || fail "ru-RU is not a link"

# Refused archives and locales: nothing is written, outside or in.
before="$(current)"
while IFS='|' read -r archive message; do
  case="refused: $archive"
  run 1 "$fixtures/$archive"
  says err "$message"
  [ ! -e "$root/escaped" ] && [ ! -e "$fixtures/escaped" ] || fail "an entry was written outside"
  [ "$(current)" = "$before" ] || fail "the installed model changed"
done <<'EOF'
dotdot.tar.gz|with '..' in its path (model/../../escaped)
dotdot.zip|with '..' in its path (../escaped)
absolute.tar.gz|an entry with an absolute path
symlink.tar.gz|a link or a special file (model/acoustic)
hardlink.tar.gz|a link or a special file (model/words2.dic)
fifo.tar.gz|a link or a special file (model/feat.params)
EOF
for locale in ../escaped 'ru RU' . '' ru/RU; do
  case="refused locale '$locale'"
  run 1 "$fixtures/good.tar.gz" "$locale"
  says err "is not a locale name voice-input looks up"
done
[ -z "$(find "$models" -mindepth 1 -maxdepth 1 ! -name ru-RU ! -name en-US ! -name .versions \
  ! -name .lock)" ] || fail "a refused locale left something: $(ls -A "$models")"
[ -z "$(find "$models/.versions" -name 'incoming-*')" ] || fail "a failed run left its work behind"

case="a user who cannot write the model directory"
if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
else
  chmod a-w "$models" "$models/.versions/ru-RU"
  as_user=()
fi
"${as_user[@]}" "$installer" "$fixtures/good.tar.gz" >"$root/out" 2>"$root/err"
[ $? = 1 ] || fail "not refused"
says err "cannot write the model directory $models"
[ "$(current)" = "$before" ] || fail "the installed model changed"
chmod -R u+w "$models"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "all cases passed"
