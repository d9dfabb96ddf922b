#!/usr/bin/env bash
# Installs the build into a temporary folder and checks what lands there:
# the app and its link, the icons, and a desktop entry and AppStream
# metainfo that the freedesktop validators accept.
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
failed=0
need() { if [ -e "$prefix/$1" ]; then echo "ok $1"; else echo "MISSING $1"; failed=1; fi; }
need lib/zarvo-email/zarvo-email
need bin/zarvo-email
[ "$(readlink -f "$prefix/bin/zarvo-email")" = "$(readlink -f "$prefix/lib/zarvo-email/zarvo-email")" ] ||
  { echo "bin/zarvo-email does not lead to the app"; failed=1; }
for size in 48x48 128x128 256x256; do need "share/icons/hicolor/$size/apps/email.zarvo.desktop.png"; done
entry="$prefix/share/applications/email.zarvo.desktop.desktop"
need share/applications/email.zarvo.desktop.desktop
desktop-file-validate "$entry" || { echo "the desktop entry does not validate"; failed=1; }
grep -qx 'MimeType=x-scheme-handler/zarvo-email;' "$entry" || { echo "no zarvo-email handler"; failed=1; }
grep -qx 'Exec=zarvo-email %u' "$entry" || { echo "Exec does not pass the link"; failed=1; }
need share/metainfo/email.zarvo.desktop.metainfo.xml
appstreamcli validate --no-net "$prefix/share/metainfo/email.zarvo.desktop.metainfo.xml" ||
  { echo "the metainfo does not validate"; failed=1; }
exit $failed
