#!/usr/bin/env bash
# Builds the Debian package with cpack and inspects it: its file name, control fields (with
# the library dependencies that dpkg-shlibdeps computed) and file list.
# usage: check-package.sh BUILD_DIR VERSION APP_ID HAS_WINDOW HAS_SERVICE (1 when built, else 0)
set -euo pipefail
build=$1 version=$2 app_id=$3 has_window=$4 has_service=$5

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb=$out/tessivar_${version}_${arch}.deb
[ -s "$deb" ] || { ls "$out" >&2; fail "no tessivar_${version}_${arch}.deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tessivar ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
description=$(field Description)
grep -q "proxy" <<<"$description" || fail "Description: $description"
depends=$(field Depends)
# Computed from the programs' libraries, beside the ones named by hand.
for needed in libc6 libstdc++6 libqt6core6 libqt6webenginecore6-bin qt6-translations-l10n \
  ca-certificates; do
  grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
if [ "$has_window" = 1 ]; then
  grep -q "\blibqt6webenginewidgets6\b" <<<"$depends" || fail "Depends lacks the web view: $depends"
fi

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
expected=(
  ./usr/bin/tessivar-search
  ./usr/share/applications/$app_id.desktop
  ./usr/share/metainfo/$app_id.metainfo.xml
  ./usr/share/icons/hicolor/scalable/apps/$app_id.svg
  ./usr/share/icons/hicolor/48x48/apps/$app_id.png
  ./usr/share/man/man1/tessivar-search.1.gz
  ./usr/share/man/zh_CN/man1/tessivar-search.1.gz
  ./usr/lib/systemd/user/tessivar-service.service
  ./usr/share/doc/tessivar/copyright
)
[ "$has_window" = 1 ] && expected+=(./usr/bin/tessivar)
[ "$has_service" = 1 ] && expected+=(./usr/bin/tessivar-service ./usr/share/tessivar/geo-whois-asn-country.mmdb)
for file in "${expected[@]}"; do
  grep -qxF "$file" <<<"$files" || fail "the package lacks $file"
done
# The packaged user unit runs the program where the package puts it.
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/tessivar-service.service)
grep -qx "ExecStart=/usr/bin/tessivar-service" <<<"$unit" ||
  fail "the packaged user unit: $(grep ExecStart <<<"$unit")"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tessivar/copyright >"$out/copyright"
"$(dirname "$0")/check-copyright.sh" "$out/copyright" "$has_service"
# Nothing of the build or the tests is packaged.
if grep -E 'test|bench|/include/' <<<"$files"; then fail "test, benchmark or header files packaged"; fi
echo "check-package: $(basename "$deb"), $(wc -l <<<"$files") entries; Depends: $depends"
