#!/usr/bin/env bash
# Installs every Debian package the build, the tests and (with --bench) the benchmarks need.
# Idempotent: only missing packages are installed; apt-get update runs only when needed.
set -euo pipefail

BUILD_PKGS=(
  cmake ninja-build pkg-config g++ make libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libisal-dev libdeflate-dev libzstd-dev liblzma-dev lzma-dev libbz2-dev libsqlite3-dev
  libfreeimage-dev libopenexr-dev libimath-dev libopenjph-dev libtinyexr-dev
  libavif-dev libdav1d-dev libjxl-dev libturbojpeg0-dev libjpeg62-turbo-dev
  libpng-dev libtiff-dev liblerc-dev libjbig-dev libgif-dev libwebp-dev libyuv-dev liblcms2-dev libopenjp2-7-dev
  libjxr-dev libqoi-dev nlohmann-json3-dev libraw-dev librsvg2-dev libde265-dev
  libutf8proc-dev libicu-dev libssl-dev libattr1-dev libacl1-dev p7zip-full
  clang-14 libclang-rt-14-dev llvm-14
)
TEST_PKGS=(
  imagemagick libjpeg-turbo-progs libjxl-tools libavif-bin webp
  libimage-exiftool-perl libopenjp2-tools openjph-tools libjxr-tools openexr gifsicle apngasm
  unalz zip unzip zstd xz-utils bzip2 sqlite3 attr acl libtiff-tools x265 file fonts-dejavu-core
  libcrypto++-dev openssl util-linux libvips-tools e2fsprogs procps binutils tar gzip coreutils diffutils
  locales python3 libraw-bin librsvg2-bin
)
BENCH_PKGS=(time libvips-tools libgdk-pixbuf2.0-bin libgdk-pixbuf-2.0-dev webp-pixbuf-loader libavif-gdk-pixbuf libarchive-tools 7zip hyperfine pigz)

# Debian's non-free component, for the RAR codec module 7z.so decodes RAR with (and the RAR
# tools the tests make and check RAR files with).
NONFREE_PKGS=(p7zip-rar)
NONFREE_TEST_PKGS=(rar unrar)
# libheif 1.19 from bookworm-backports: security limits, gain-map items, threaded grid tiles.
# Only these packages come from backports; the encoder plug-ins serve heif-enc for fixtures.
HEIF_MIN=1.19
BACKPORTS_PKGS=(libheif1 libheif-dev libheif-plugin-libde265 libheif-plugin-dav1d libheif-plugin-aomdec
  libheif-plugin-x265 libheif-plugin-aomenc libheif-examples)
BACKPORTS_BENCH_PKGS=(heif-gdk-pixbuf)

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
need_update=0

# Writes one deb822 sources entry of our own; leaves it alone when it already says the same.
write_source() {
  local file="/etc/apt/sources.list.d/$1.sources" suite="$2" component="$3" body
  body="Types: deb
URIs: http://deb.debian.org/debian
Suites: $suite
Components: $component
Signed-By: $KEYRING
"
  # Compared as text (the x keeps trailing newlines), with no /dev/fd a bare chroot may lack.
  if [[ -f "$file" && "$(cat "$file"; printf x)" == "${body}x" ]]; then return; fi
  printf '%s' "$body" | $SUDO tee "$file" >/dev/null
  need_update=1
}
write_source pellora-non-free bookworm non-free
write_source pellora-backports bookworm-backports main

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# A backports package counts as there only at HEIF_MIN or later.
recent_enough() {
  installed "$1" || return 1
  local v
  v=$(dpkg-query -W -f='${Version}' "$1")
  dpkg --compare-versions "$v" ge "$HEIF_MIN"
}

want=("${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${NONFREE_PKGS[@]}" "${NONFREE_TEST_PKGS[@]}")
backports=("${BACKPORTS_PKGS[@]}")
if [[ "${1:-}" == "--bench" ]]; then want+=("${BENCH_PKGS[@]}"); backports+=("${BACKPORTS_BENCH_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_bpo=()
for p in "${backports[@]}"; do
  recent_enough "$p" || missing_bpo+=("$p")
done
if ((${#missing[@]} == 0 && ${#missing_bpo[@]} == 0)); then exit 0; fi

install() {
  if ((need_update)); then $SUDO apt-get update; need_update=0; fi
  if ((${#missing_bpo[@]})); then
    echo "install-deps: installing from bookworm-backports ${missing_bpo[*]}"
    $SUDO apt-get install -y --no-install-recommends -t bookworm-backports "${missing_bpo[@]}" || return 1
  fi
  if ((${#missing[@]})); then
    echo "install-deps: installing ${missing[*]}"
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}" || return 1
  fi
}
if ! install; then
  need_update=1
  install
fi
