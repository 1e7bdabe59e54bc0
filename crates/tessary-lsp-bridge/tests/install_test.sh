#!/bin/sh
# The install rules: the prefix defaults to the CMAKE_INSTALL_PREFIX
# environment variable, else ~/.local; an explicit prefix wins; the
# executable lands in <prefix>/bin.
#   install_test.sh <crate-source-dir> <configured-build-dir>
set -eu
crate=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# configure (only) with the given environment changes, and the cmake
# arguments in $extra, then read the cached prefix
extra=
prefix_of() {
  dir=$1; shift
  env "$@" cmake $extra -S "$crate" -B "$dir" -G Ninja -DTESSARY_TESTS=OFF >"$dir.log" 2>&1 \
    || { cat "$dir.log" >&2; echo "configure failed"; return; }
  sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$dir/CMakeCache.txt"
}
expect() {
  if [ "$2" != "$3" ]; then echo "FAIL: $1: got '$2', want '$3'"; exit 1; fi
  echo "ok   $1"
}

expect "prefix from the environment" \
  "$(prefix_of "$tmp/b1" CMAKE_INSTALL_PREFIX="$tmp/tool-home")" "$tmp/tool-home"
expect "prefix without the environment variable" \
  "$(prefix_of "$tmp/b2" -u CMAKE_INSTALL_PREFIX HOME="$tmp/home")" "$tmp/home/.local"
extra="-DCMAKE_INSTALL_PREFIX=$tmp/explicit"
expect "an explicit prefix wins" \
  "$(prefix_of "$tmp/b3" CMAKE_INSTALL_PREFIX="$tmp/tool-home")" "$tmp/explicit"

cmake --install "$build" --prefix "$tmp/installed" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
[ -x "$tmp/installed/bin/tessary-lsp-bridge" ] || { echo "FAIL: nothing in bin"; cat "$tmp/install.log"; exit 1; }
version=$(HOME="$tmp/home" "$tmp/installed/bin/tessary-lsp-bridge" --version)
case "$version" in
  0.9.3+*) echo "ok   installed binary runs: $version" ;;
  *) echo "FAIL: installed binary answered '$version'"; exit 1 ;;
esac
