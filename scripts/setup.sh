#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Idempotent: does nothing but a quick dpkg query when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates
  clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl
  libsqlite3-dev sqlite3
  acl
  libcurl4-openssl-dev curl
  libc-ares-dev
  libboost-dev libboost-system-dev
  nlohmann-json3-dev
  libsystemd-dev
  libcli11-dev
  libre2-dev
  libidn2-dev
  zlib1g-dev
  libzip-dev zip unzip
  libcbor-dev python3-cbor2 python3-fido2 python3-cryptography python3-ecdsa python3-jwt python3-jose
  python3 python3-pil python3-dotenv python3-websockets python3-dbus
  locales tzdata
  tshark
  mosquitto mosquitto-clients
  krb5-user
  tinyproxy socat
  libxml2-utils
  libexpat1-dev systemd-journal-remote
  tmux procps iproute2 dbus-daemon stress-ng python3-dbusmock
  libpcsclite-dev pcscd vsmartcard-vpcd python3-virtualsmartcard opensc
  libp11-kit-dev softhsm2
  curl chrony faketime apache2-utils
  tk8.6-dev tcl8.6-dev tk8.6 xvfb x11-utils xdotool pngcheck imagemagick fonts-dejavu-core xclip
  openbox wmctrl x11-xserver-utils
  pkexec bsdutils
  libqrencode-dev zbar-tools xdg-utils
  chromium chromium-driver libnss3-tools
  opensc-pkcs11 systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
