#!/usr/bin/env bash
# The C++ libraries a release wheel is built against, for cibuildwheel's
# before-all step ([tool.cibuildwheel] in pyproject.toml): Eigen 3.4.0 (headers
# only) and Highway 1.0.7 as a static, position-independent library, built from
# their release archives (checked against the SHA-256 sums below) and installed
# into PREFIX (default /usr/local), where the package's CMake build finds them.
#
# Pinned sources rather than the platforms' packages: the manylinux_2_28 images
# (AlmaLinux 8) have Eigen 3.3 (the core needs 3.4) and no Highway; Homebrew's
# eigen is 5.x and its bottles are built for the runner's own macOS version and
# processor. A static Highway links into the modules, so there is nothing to
# bundle, and every wheel of a release has the same libraries. Highway 1.0.7 is
# the last of the 1.0 series the core is written and tested against (Debian 12:
# 1.0.3).
#
# On macOS, Highway is built once per architecture and the two archives joined
# (lipo), so that one runner builds both the x86_64 and the arm64 wheels, for
# MACOSX_DEPLOYMENT_TARGET (default 26.0, see pyproject.toml).
#
# GoogleTest is not installed: a wheel builds no C++ tests (TMATRIX_BUILD_TESTS
# is OFF in pyproject.toml).
# Usage: bash scripts/wheel_deps.sh [PREFIX]
set -euo pipefail
prefix=${1:-/usr/local}
eigen_version=3.4.0
eigen_sha256=8586084f71f9bde545ee7fa6d00288b264a2b7ac3607b974e54d13e7162c1c72
eigen_url=https://gitlab.com/libeigen/eigen/-/archive/$eigen_version/eigen-$eigen_version.tar.gz
hwy_version=1.0.7
hwy_sha256=5434488108186c170a5e2fca5e3c9b6ef59a1caa4d520b008a9b8be6b8abe6c5
hwy_url=https://github.com/google/highway/archive/refs/tags/$hwy_version.tar.gz
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The manylinux images and the macOS runners have CMake; elsewhere it comes from the package index.
if ! command -v cmake >/dev/null; then
  python3 -m pip install -q "cmake>=3.18"
fi

# fetch URL SHA256 NAME: the archive unpacked into $work/NAME, refused if its sum differs.
fetch() {
  local url=$1 sum=$2 name=$3 archive=$work/$3.tar.gz got
  curl -fsSL --retry 3 -o "$archive" "$url"
  if command -v sha256sum >/dev/null; then
    got=$(sha256sum "$archive" | cut -d' ' -f1)
  else
    got=$(shasum -a 256 "$archive" | cut -d' ' -f1)
  fi
  if [ "$got" != "$sum" ]; then
    echo "$url: SHA-256 $got, expected $sum" >&2
    exit 1
  fi
  mkdir -p "$work/$name"
  tar -xzf "$archive" -C "$work/$name" --strip-components=1
}

fetch "$eigen_url" "$eigen_sha256" eigen
cmake -S "$work/eigen" -B "$work/eigen-build" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF \
  -DEIGEN_BUILD_DOC=OFF -DEIGEN_BUILD_PKGCONFIG=OFF >/dev/null
cmake --install "$work/eigen-build" >/dev/null

fetch "$hwy_url" "$hwy_sha256" highway
hwy_options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
             -DBUILD_TESTING=OFF -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_CONTRIB=OFF
             -DHWY_ENABLE_INSTALL=ON -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib)
if [ "$(uname -s)" = Darwin ]; then
  export MACOSX_DEPLOYMENT_TARGET=${MACOSX_DEPLOYMENT_TARGET:-26.0}
  archives=()
  for arch in x86_64 arm64; do
    cmake -S "$work/highway" -B "$work/highway-$arch" "${hwy_options[@]}" -DCMAKE_OSX_ARCHITECTURES="$arch" >/dev/null
    cmake --build "$work/highway-$arch" -j "$jobs" >/dev/null
    archives+=("$work/highway-$arch/libhwy.a")
  done
  # Headers and CMake files from one build, then the library of both architectures in their place.
  cmake --install "$work/highway-arm64" >/dev/null
  lipo -create "${archives[@]}" -output "$prefix/lib/libhwy.a"
  lipo -info "$prefix/lib/libhwy.a"
else
  cmake -S "$work/highway" -B "$work/highway-build" "${hwy_options[@]}" >/dev/null
  cmake --build "$work/highway-build" -j "$jobs" >/dev/null
  cmake --install "$work/highway-build" >/dev/null
fi
echo "Eigen $eigen_version and Highway $hwy_version installed into $prefix"
