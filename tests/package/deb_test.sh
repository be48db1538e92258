#!/usr/bin/env bash
# Builds the .deb from the build folder given, unpacks it into a clean folder and runs the command-line
# program from there: the package holds what it needs, and its Depends name the libraries it links.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb="$(ls "$work"/out/*.deb)"
dpkg-deb -I "$deb" >"$work/info"
depends="$(sed -n 's/^ Depends: //p' "$work/info")"
echo "Depends: $depends"
for lib in libqt6widgets6 libjpeg62-turbo libpng16 libcurl libsodium; do
  case "$depends" in *"$lib"*) ;; *) echo "Depends lacks $lib" >&2; exit 1 ;; esac
done

dpkg -x "$deb" "$work/root"
for f in usr/bin/tarvilex usr/bin/tarvilex-batch usr/share/applications/tarvilex.desktop \
         usr/share/icons/hicolor/256x256/apps/tarvilex.png usr/share/doc/tarvilex/manual/index.html \
         usr/share/man/man1/tarvilex-batch.1.gz usr/share/man/man1/tarvilex.1.gz \
         usr/share/bash-completion/completions/tarvilex-batch usr/share/zsh/vendor-completions/_tarvilex-batch; do
  [ -e "$work/root/$f" ] || { echo "the package lacks $f" >&2; exit 1; }
done
version="$("$work/root/usr/bin/tarvilex-batch" --version)"
echo "$version"
case "$version" in *2.0*) ;; *) echo "unexpected version text" >&2; exit 1 ;; esac

# The manual pages and completions as Debian wants them: no lintian tag about a manual page (each
# program has one, compressed at the highest level, reading without a warning) or a completion.
command -v lintian >/dev/null || { echo "lintian is missing (scripts/setup installs it)" >&2; exit 1; }
lintian --tag-display-limit 0 -I --pedantic "$deb" >"$work/lintian" 2>&1 || true
if grep -E 'manpage|manual-page|completion' "$work/lintian"; then
  echo "lintian finds fault with the manual pages or the completions" >&2
  exit 1
fi
