#!/usr/bin/env bash
# The manual pages and shell completions made from the option table: the pages read without a warning,
# every option --help names is in the pages and both completions, and the bash completion offers the
# options, files, folders and values it should.
#   docs_test.sh DOCDIR TARVILEX-BATCH
set -euo pipefail
export LC_ALL=C
doc="$1"
cli="$2"
fail=0
bad() {
  echo "FAIL: $*" >&2
  fail=1
}
for tool in groff man zsh; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

for page in tarvilex-batch tarvilex; do
  f="$doc/man/$page.1"
  warnings="$(groff -man -ww -z "$f" 2>&1; MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || bad "$page.1 warns: $warnings"
  zcat "$f.gz" | cmp -s - "$f" || bad "$page.1.gz is not $page.1"
done

# Every option --help mentions, in the manual page (as a name in bold), the bash word list and zsh's specs.
options="$("$cli" --help | grep -oE -- '(^|[ ,(])--?[A-Za-z0-9][a-z0-9-]*' | sed 's/^[ ,(]*//' | sort -u)"
[ "$(wc -l <<<"$options")" -gt 30 ] || bad "too few options read from --help: $options"
for o in $options; do
  grep -qF -- "\\fB${o//-/\\-}\\fR" "$doc/man/tarvilex-batch.1" || bad "the manual page lacks $o"
  grep -qE -- "compgen -W '([^']* )?$o( [^']*)?' -- \"\\\$cur\"\); return$" "$doc/bash/tarvilex-batch" ||
    bad "the bash completion does not offer $o"
  grep -qE -- "[{,']$o[=+]?[],}[]" "$doc/zsh/_tarvilex-batch" || bad "the zsh completion lacks $o"
done
zsh -n "$doc/zsh/_tarvilex-batch" || bad "the zsh completion does not parse"

# The bash completion, run as bash runs it: the words typed so far, the last one being completed.
source "$doc/bash/tarvilex-batch"
offered() {
  COMP_WORDS=(tarvilex-batch "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tarvilex_batch
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir sub
touch a.bmp
# want | words
while IFS='|' read -r want words; do
  eval "set -- $words"
  got="$(offered "$@")"
  [ "$got" = "$want" ] || bad "completing [$words]: offered '$got', want '$want'"
done <<'CASES'
--files-from --filter |--fil
BSpline Bell Bicubic Bilinear FastLinear Hermite Lanczos3 Linear Mitchell Nearest None Triangle |--filter ''
Lanczos3 |--filter = La
Lanczos3 Linear |-f L
Blur |--effect = Bl
high low max med |-q ''
sub |-o ''
sub |--output = s
a.bmp |--report a
a.bmp sub |-r ''
|--size ''
|--prefix ''
|-- --fil
CASES
types="$(offered -t '')"
for t in jpg png tif ppm pgm pbm psd; do
  [[ " $types" == *" $t "* ]] || bad "completing -t does not offer $t: $types"
done

exit "$fail"
