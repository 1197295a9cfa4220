#!/usr/bin/env bash
# Installs Kivo for the desktop under PREFIX (default ~/.local):
#   PREFIX/lib/kivo/Kivo                 the program, in a folder of its own (data.db
#                                        and updates live beside it); it carries its
#                                        web view extension inside itself
#   PREFIX/bin/Kivo                      a link to it, for the search path
#   PREFIX/share/applications/kivo.desktop
#   PREFIX/share/icons/hicolor/*/apps/kivo.{png,svg}
# then registers the desktop file's MIME types, so that file managers offer
# "Open with Kivo", and makes Kivo the default for each of its types that has
# no default yet. Everything written is listed in
# PREFIX/lib/kivo/install-manifest.txt, which scripts/uninstall.sh reads.
#
# Usage: scripts/install.sh PREFIX PROGRAM DESKTOP_FILE
#   PROGRAM       the built executable (build/Kivo)
#   DESKTOP_FILE  the desktop file made by the build (build/kivo.desktop)
set -euo pipefail
prefix=${1:?prefix}
program=${2:?program}
desktop=${3:?desktop file}
src=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
libdir="$prefix/lib/kivo"
manifest="$libdir/install-manifest.txt"

if [ -f "$manifest" ]; then
  "$src/scripts/uninstall.sh" "$prefix"
fi
mkdir -p "$libdir" "$prefix/bin" "$prefix/share/applications"
installed=()

install -m 0755 "$program" "$libdir/Kivo"
installed+=("$libdir/Kivo")
ln -sfn ../lib/kivo/Kivo "$prefix/bin/Kivo"
installed+=("$prefix/bin/Kivo")
# Exec= takes the link's absolute path (quoted when it holds spaces).
exec_path="$prefix/bin/Kivo"
case "$exec_path" in *[[:space:]]*) exec_path="\"$exec_path\"" ;; esac
sed "s|^Exec=[^ ]*|Exec=${exec_path//|/\\|}|" "$desktop" > "$prefix/share/applications/kivo.desktop"
chmod 0644 "$prefix/share/applications/kivo.desktop"
installed+=("$prefix/share/applications/kivo.desktop")

icons="$prefix/share/icons/hicolor"
mkdir -p "$icons/scalable/apps"
install -m 0644 "$src/packaging/kivo.svg" "$icons/scalable/apps/kivo.svg"
installed+=("$icons/scalable/apps/kivo.svg")
for size in 16 24 32 48 64 128 256; do
  mkdir -p "$icons/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" -o "$icons/${size}x${size}/apps/kivo.png" "$src/packaging/kivo.svg"
  installed+=("$icons/${size}x${size}/apps/kivo.png")
done

# Defaults Kivo takes, only for types that have none yet (the user's choices stay).
mimeapps="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
[ -e "$mimeapps" ] && mimeapps_existed=1 || mimeapps_existed=0
mime_types=$(sed -n 's/^MimeType=//p' "$desktop" | tr ';' ' ')
taken=()
for type in $mime_types; do
  current=$(XDG_DATA_DIRS="$prefix/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" \
            xdg-mime query default "$type" 2>/dev/null || true)
  if [ -z "$current" ]; then
    xdg-mime default kivo.desktop "$type"
    taken+=("$type")
  fi
done

update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
installed+=("$prefix/share/applications/mimeinfo.cache")
gtk-update-icon-cache -q -t "$icons" 2>/dev/null || true

{
  for f in "${installed[@]}"; do echo "file $f"; done
  for t in "${taken[@]}"; do echo "default $t"; done
  if [ "$mimeapps_existed" = 0 ] && [ -e "$mimeapps" ]; then echo "mimeapps $mimeapps"; fi
} > "$manifest"
echo "Installed Kivo in $libdir (run: $prefix/bin/Kivo)"
