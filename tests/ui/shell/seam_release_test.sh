#!/usr/bin/env bash
# The page-script seam is in the test build only: a build configured with the default (release) preset
# compiles neither its source nor its switch, while this build, configured the same way but for the
# test preset, does (which shows that the check would see it).
#   seam_release_test.sh SOURCE_DIR THIS_BUILD_DIR
set -euo pipefail
src=$1 this_build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
has_seam() { grep -Eq 'test_seam\.cpp|-DHALVORA_TEST_SEAM' "$1/build.ninja"; }

has_seam "$this_build" || { echo "FAIL: the test build at $this_build has no page-script seam"; exit 1; }
cmake -S "$src" --preset default -B "$tmp/release" > "$tmp/configure.log" 2>&1 || {
  echo "FAIL: the default preset does not configure"; tail -n 30 "$tmp/configure.log"; exit 1
}
if has_seam "$tmp/release"; then
  echo "FAIL: a build of the default preset compiles the page-script seam"
  exit 1
fi
grep -q '^HALVORA_TEST_SEAM:BOOL=OFF$' "$tmp/release/CMakeCache.txt" || { echo "FAIL: HALVORA_TEST_SEAM is not OFF in the default preset"; exit 1; }
echo "PASS: the default preset builds no page-script seam; the test preset does"
