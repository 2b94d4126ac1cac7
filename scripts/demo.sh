#!/usr/bin/env bash
# The main job: builds the three programs and runs them. Run scripts/setup.sh first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/release"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target cmd_agent cmd_updater cmd_tray

echo "=== built: $dir/cmd/agent/agent $dir/cmd/updater/updater $dir/cmd/tray/tray"
# The agent's runtime is still being built: for now each program only reports that it starts.
"$dir/cmd/agent/agent"
"$dir/cmd/updater/updater"
"$dir/cmd/tray/tray"
