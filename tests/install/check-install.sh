#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the installed tree: every file in its
# place, the desktop entry and the AppStream metadata pass their validators, the manual pages
# read, and the installed programs run from there.
# usage: check-install.sh BUILD_DIR VERSION APP_ID HAS_WINDOW HAS_SERVICE (1 when built, else 0)
set -euo pipefail
build=$1 version=$2 app_id=$3 has_window=$4 has_service=$5

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

expected=(
  bin/tessivar-search
  share/applications/$app_id.desktop
  share/metainfo/$app_id.metainfo.xml
  share/icons/hicolor/scalable/apps/$app_id.svg
  share/man/man1/tessivar.1.gz
  share/man/man1/tessivar-search.1.gz
  share/man/man1/tessivar-service.1.gz
  share/man/zh_CN/man1/tessivar.1.gz
  share/man/zh_CN/man1/tessivar-search.1.gz
  share/man/zh_CN/man1/tessivar-service.1.gz
  lib/systemd/user/tessivar-service.service
  share/doc/tessivar/copyright
)
for size in 16 32 48 128 256; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
[ "$has_window" = 1 ] && expected+=(bin/tessivar)
[ "$has_service" = 1 ] && expected+=(bin/tessivar-service share/tessivar/geo-whois-asn-country.mmdb)
for file in "${expected[@]}"; do
  [ -s "$prefix/$file" ] || fail "missing after install: $file"
done

# Each fixed-size icon is a PNG of its size.
for size in 16 32 48 128 256; do
  file -b "$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png" |
    grep -q "PNG image data, $size x $size" || fail "the $size px icon is not a $size x $size PNG"
done

desktop-file-validate "$prefix/share/applications/$app_id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic --explain "$prefix/share/metainfo/$app_id.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/$app_id.metainfo.xml" ||
  fail "the AppStream release is not $version"
grep -qx "Icon=$app_id" "$prefix/share/applications/$app_id.desktop" || fail "the desktop entry's icon"

for page in {,zh_CN/}man1/tessivar{,-search,-service}.1.gz; do
  file=$prefix/share/man/$page
  grep -q "\"Tessivar $version\"" <(zcat "$file") ||
    fail "the manual page $page does not carry version $version"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || fail "$page: $warnings"
done
# man sets an installed Chinese page with groff's Chinese rules, read from its folder's name; the
# page must bring them itself for man -l and groff elsewhere. Without them groff warns of lines
# it cannot break.
for page in tessivar{,-search,-service}; do
  warnings=$(zcat "$prefix/share/man/zh_CN/man1/$page.1.gz" |
    LC_ALL=C.UTF-8 groff -k -Tutf8 -mandoc -z 2>&1) || true
  [ -z "$warnings" ] || fail "zh_CN/$page(1) set by groff: $warnings"
done

out=$("$prefix/bin/tessivar-search" --version) || fail "the installed tessivar-search --version failed"
[ "$out" = "tessivar-search $version" ] || fail "tessivar-search --version printed '$out'"
if [ -e "$prefix/bin/tessivar" ]; then
  out=$(QT_QPA_PLATFORM=offscreen "$prefix/bin/tessivar" --version) || fail "the installed tessivar --version failed"
  [ "$out" = "Tessivar $version" ] || fail "tessivar --version printed '$out'"
fi
if [ -e "$prefix/bin/tessivar-service" ]; then
  "$prefix/bin/tessivar-service" --help >/dev/null || fail "the installed tessivar-service --help failed"
fi

"$(dirname "$0")/check-copyright.sh" "$prefix/share/doc/tessivar/copyright" "$has_service"

# The user unit names the program under this very prefix, whatever the build was configured with.
unit=$prefix/lib/systemd/user/tessivar-service.service
grep -qx "ExecStart=$prefix/bin/tessivar-service" "$unit" ||
  fail "the user unit does not run $prefix/bin/tessivar-service: $(grep ExecStart "$unit")"
if command -v systemd-analyze >/dev/null 2>&1 && [ "$has_service" = 1 ]; then
  # --man=no: the manual page named in Documentation= is not installed system-wide. A runtime
  # folder of its own: a test or CI run has no user session.
  mkdir "$prefix/runtime"
  out=$(XDG_RUNTIME_DIR=$prefix/runtime systemd-analyze verify --user --man=no "$unit" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi
echo "check-install: the installed tree in order (${#expected[@]} files checked)"
