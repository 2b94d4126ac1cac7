#!/usr/bin/env bash
# Test: the demo run from a checkout and a build folder under /tmp, which the demo covers with a
# tmpfs of its own. Copies the checkout's scripts and the programs the demo runs from BUILD_DIR
# into a new folder under /tmp, runs the copy's demo with that build folder, and checks that it
# ends with "demo: OK": demo_elsewhere_test.sh BUILD_DIR. Exits 77 when not root.
set -euo pipefail

if [[ $(id -u) != 0 ]]; then
  echo "demo_elsewhere_test: needs root (the demo does)" >&2
  exit 77
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
copy=$(mktemp -d /tmp/orvel-checkout.XXXXXX)
trap 'rm -rf "$copy"' EXIT

cp -a "$root/scripts" "$copy/"
for p in cmd/agent/agent cmd/tray/tray testing/backupservice/backupservice; do
  mkdir -p "$copy/build/release/$(dirname "$p")"
  # A hard link where the file system allows it: the programs are large.
  ln "$build/$p" "$copy/build/release/$p" 2>/dev/null || cp "$build/$p" "$copy/build/release/$p"
done
ORVEL_DEMO_BUILD="$copy/build/release" "$copy/scripts/demo.sh" 2>&1 | tee "$copy/demo.out"
grep -qx "demo: OK" "$copy/demo.out"
