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
  libjxr-dev libqoi-dev nlohmann-json3-dev libheif-dev libraw-dev librsvg2-dev libde265-dev
  libutf8proc-dev libicu-dev libssl-dev libattr1-dev libacl1-dev p7zip-full
  clang-14 libclang-rt-14-dev llvm-14
)
TEST_PKGS=(
  imagemagick libjpeg-turbo-progs libjxl-tools libavif-bin libheif-examples webp
  libimage-exiftool-perl libopenjp2-tools openjph-tools libjxr-tools openexr gifsicle apngasm
  unalz zip unzip zstd xz-utils bzip2 sqlite3 attr acl libtiff-tools x265 file fonts-dejavu-core
  libcrypto++-dev openssl util-linux libvips-tools e2fsprogs procps binutils tar gzip coreutils
  locales python3 libraw-bin librsvg2-bin
)
BENCH_PKGS=(libvips-tools libgdk-pixbuf2.0-bin libgdk-pixbuf-2.0-dev webp-pixbuf-loader heif-gdk-pixbuf libavif-gdk-pixbuf libarchive-tools 7zip hyperfine pigz)

want=("${BUILD_PKGS[@]}" "${TEST_PKGS[@]}")
if [[ "${1:-}" == "--bench" ]]; then want+=("${BENCH_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then exit 0; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
