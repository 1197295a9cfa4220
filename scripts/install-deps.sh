#!/usr/bin/env bash
# Installs whatever the build, the app and the tests need and is missing:
# Debian packages with apt-get (after apt-get update) and the page's npm
# packages with npm ci. Safe to run again; it does nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config git ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libzip-dev libsodium-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-tidy
  xvfb xauth xdotool webkit2gtk-driver dbus dbus-x11
  fonts-droid-fallback fonts-noto-core
  zip unzip curl nginx-light wrk
  qpdf poppler-utils
  xdg-utils desktop-file-utils librsvg2-bin
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing" >&2
  exit 1
fi

# The page's packages: reinstall only when the lock file changed.
stamp=frontend/node_modules/.kivo-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s frontend/package-lock.json "$stamp"; then
  (cd frontend && npm ci --ignore-scripts --no-audit --no-fund)
  cp frontend/package-lock.json "$stamp"
fi
