#!/usr/bin/env bash
# Removes what scripts/install.sh installed under PREFIX (default ~/.local):
# the files listed in PREFIX/lib/kivo/install-manifest.txt, the MIME defaults
# it set, and the folders it made that are empty afterwards. Files Kivo wrote
# while running (data.db, updates) stay.
#
# Usage: scripts/uninstall.sh PREFIX
set -euo pipefail
prefix=${1:?prefix}
[ -d "$prefix" ] || { echo "Nothing installed under $prefix"; exit 0; }
prefix=$(cd "$prefix" && pwd)
manifest="$prefix/lib/kivo/install-manifest.txt"
if [ ! -f "$manifest" ]; then
  echo "Nothing installed under $prefix (no $manifest)"
  exit 0
fi

mimeapps="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
created_mimeapps=""
while read -r kind value; do
  case "$kind" in
    file) rm -f "$value" ;;
    default)
      # Drop "type=kivo.desktop" from the defaults, if it is still ours.
      if [ -f "$mimeapps" ]; then
        grep -vxF "$value=kivo.desktop" "$mimeapps" > "$mimeapps.kivo-tmp" || true
        mv "$mimeapps.kivo-tmp" "$mimeapps"
      fi
      ;;
    mimeapps) created_mimeapps="$value" ;;
  esac
done < "$manifest"
rm -f "$manifest"

# A mimeapps.list the install created goes again once nothing but section
# headers is left in it.
if [ -n "$created_mimeapps" ] && [ -f "$created_mimeapps" ] &&
   ! grep -qv -e '^\[.*\]$' -e '^$' "$created_mimeapps"; then
  rm -f "$created_mimeapps"
  rmdir "$(dirname "$created_mimeapps")" 2>/dev/null || true
fi
update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
rm -f "$prefix/share/applications/mimeinfo.cache"
rm -f "$prefix/share/icons/hicolor/icon-theme.cache"

# Folders the install made, innermost first, when they are empty now
# (lib/kivo/kivo-web-extensions: made by installs of earlier versions).
for size in 16 24 32 48 64 128 256; do
  rmdir "$prefix/share/icons/hicolor/${size}x${size}/apps" "$prefix/share/icons/hicolor/${size}x${size}" 2>/dev/null || true
done
for d in share/icons/hicolor/scalable/apps share/icons/hicolor/scalable share/icons/hicolor \
         share/icons share/applications share lib/kivo/kivo-web-extensions lib/kivo lib bin; do
  rmdir "$prefix/$d" 2>/dev/null || true
done
echo "Removed Kivo from $prefix"
