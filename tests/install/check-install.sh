#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop and a
# package tool look for there.
#
#   check-install.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
for f in bin/kestrova bin/kestrova-cli \
         share/applications/io.github.kestrova.Kestrova.desktop \
         share/icons/hicolor/scalable/apps/kestrova.svg \
         share/metainfo/io.github.kestrova.Kestrova.metainfo.xml \
         share/man/man1/kestrova-cli.1 share/kestrova/doc/Kestrova.hlp; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; fail=1; }
done
[ $fail = 0 ] || exit 1

desktop=$prefix/share/applications/io.github.kestrova.Kestrova.desktop
# The launcher starts the installed program and names the installed icon.
grep -qx 'Exec=kestrova' "$desktop" || { echo "Exec is not kestrova" >&2; exit 1; }
grep -qx 'Icon=kestrova' "$desktop" || { echo "Icon is not kestrova" >&2; exit 1; }
grep -qx 'Type=Application' "$desktop" || { echo "Type is not Application" >&2; exit 1; }
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop"
fi

# The icon is an SVG a renderer takes (well-formed XML with an svg root).
python3 - "$prefix/share/icons/hicolor/scalable/apps/kestrova.svg" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag.endswith('svg'), root.tag
PY

metainfo=$prefix/share/metainfo/io.github.kestrova.Kestrova.metainfo.xml
grep -q "<release version=\"$version\"" "$metainfo" || { echo "metainfo lacks release $version" >&2; exit 1; }
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$metainfo"
fi

# The man page is well-formed roff that names every command.
man1=$prefix/share/man/man1/kestrova-cli.1
if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$man1" 2>&1)
    [ -z "$warnings" ] || { echo "$warnings" >&2; exit 1; }
fi
for c in list-newsgroups show-headers get-articles get-nzb export-nzb; do
    grep -q "$c" "$man1" || { echo "man page lacks $c" >&2; exit 1; }
done

# The program's own version is the one the About box and --version show.
[ "$("$prefix/bin/kestrova-cli" --version | grep -o '[0-9][0-9.]*' | head -n1)" = "$version" ] ||
    { echo "kestrova-cli --version is not $version" >&2; exit 1; }
echo "installed files checked"
