#!/usr/bin/env bash
# End-to-end benchmark of backup and restore: the agent's backup and restore entry points
# (bench/e2e/e2e_driver) against the test backup service program on loopback TLS, side by side
# with restic and borg (when installed; --full installs them) and `cat` of the data as the
# machine's floor. Each data set lives on a loop-mounted ext4 volume in a private mount namespace;
# the steps are the first (full) backup, an unchanged re-scan, an incremental after about 1% of
# the blocks changed, and a full restore into an empty folder, which is then compared with the
# source. Writes results.json, results.txt (a table) and each step's log (logs/) to the output
# folder.
#
#   bench/e2e/run.sh [--smoke|--full] [--set a|b|c]... [--scale F] [--out DIR]
#
# --smoke (default): a few hundred small files and a few MiB, in seconds. --full: set a (20 000
# mixed files, about 1.5 GB), b (1 000 000 small files) and c (4 files of 1 GiB); minutes, and
# about four times each set's size of free disk in the work folder (ORVEL_E2E_WORK, default
# /var/tmp). Needs root; exits 77 when not root. Runs with a warm page cache: caches are not
# dropped, so every tool reads the data from memory alike. --scale F (a fraction) scales the number
# of files of sets a and b, for quicker runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=smoke
sets=""
out="${ORVEL_E2E_BUILD:-$root/build/release}/e2e-results"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) mode=smoke ;;
    --full) mode=full ;;
    --set)
      mode=full
      sets="$sets $2"
      shift
      ;;
    --scale)
      export ORVEL_E2E_SCALE=$2
      shift
      ;;
    --out)
      out=$2
      shift
      ;;
    *)
      echo "usage: bench/e2e/run.sh [--smoke|--full] [--set a|b|c]... [--scale F] [--out DIR]" >&2
      exit 2
      ;;
  esac
  shift
done

if [[ "${ORVEL_E2E_INSIDE:-}" != 1 ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "e2e: needs root (a private mount namespace and a loop device)" >&2
    exit 77
  fi
  dir="${ORVEL_E2E_BUILD:-$root/build/release}"
  if [[ -z "${ORVEL_E2E_BUILD:-}" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$(nproc)" --target e2e_driver backupservice
  fi
  if [[ $mode == full ]] && ! { command -v restic && command -v borg; } >/dev/null; then
    apt-get install -y -q restic borgbackup >/dev/null
  fi
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  exec env ORVEL_E2E_INSIDE=1 ORVEL_E2E_BUILD="$dir" \
    ORVEL_E2E_SETS="${sets:-a b c}" unshare --mount --propagation private "$0" "--$mode" --out "$out"
fi

# --- Inside the private mount namespace from here on. ---
driver="$ORVEL_E2E_BUILD/bench/e2e/e2e_driver"
service="$ORVEL_E2E_BUILD/testing/backupservice/backupservice"
work=$(mktemp -d "${ORVEL_E2E_WORK:-/var/tmp}/orvel-e2e.XXXXXX")
records="$work/records.tsv"
mkdir -p "$out/logs"
: >"$records"

fail() {
  printf 'e2e: FAILED: %s\n' "$*" >&2
  exit 1
}

# The agent's base folder's parent: private and empty.
mount -t tmpfs -o mode=755 tmpfs /opt

loop=""
svc_pid=""
cleanup() {
  [[ -n "$svc_pid" ]] && kill -TERM "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  umount "$work/volume" 2>/dev/null || true
  [[ -n "$loop" ]] && losetup -d "$loop" 2>/dev/null
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT

# One loop device for every set (each set makes a new file system on it), and a private /dev with
# the usual devices, the loop device and its by-UUID link.
if [[ $mode == smoke ]]; then truncate -s 128M "$work/volume.img"; else truncate -s 8G "$work/volume.img"; fi
loop=$(losetup -f --show "$work/volume.img")
hostdev=/opt/hostdev
mkdir -p "$hostdev" "$work/volume"
mount --bind /dev "$hostdev"
mount -t tmpfs -o mode=755 tmpfs /dev
for e in "$hostdev"/*; do
  name=$(basename "$e")
  [[ "$name" == "${loop#/dev/}" ]] && continue
  ln -s "$e" "/dev/$name"
done
mknod "$loop" b $((0x$(stat -L -c %t "$hostdev/${loop#/dev/}"))) \
  $((0x$(stat -L -c %T "$hostdev/${loop#/dev/}")))
mkdir -p /dev/disk/by-uuid

# measure SET TOOL STEP BYTES FILES CMD...: runs CMD, records wall time and peak resident memory.
measure() {
  local set=$1 tool=$2 step=$3 bytes=$4 files=$5
  shift 5
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/time.out" "$@" >"$work/step.log" 2>&1 ||
    fail "$tool $step: $(tail -n 5 "$work/step.log")"
  t1=$(date +%s.%N)
  local took
  took=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$set" "$tool" "$step" "$took" "$bytes" "$files" \
    "$(tail -n 1 "$work/time.out")" >>"$records"
  cp "$work/step.log" "$out/logs/$set-$tool-$step.log"
  printf '  %-6s %-12s %8s s\n' "$tool" "$step" "$took"
}

peers=()
command -v restic >/dev/null && peers+=(restic)
command -v borg >/dev/null && peers+=(borg)
export RESTIC_PASSWORD=orvel-e2e BORG_PASSPHRASE=orvel-e2e BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR="$work/borg-home" RESTIC_CACHE_DIR="$work/restic-cache"

run_set() {
  local set=$1 uuid
  echo "=== set $set"
  # Set b needs more inodes than ext4 gives an 8 GiB volume by default.
  if [[ $set == b ]]; then mkfs.ext4 -q -F -N 1500000 "$loop"; else mkfs.ext4 -q -F "$loop"; fi
  uuid=$(blkid -p -s UUID -o value "$loop")
  rm -f /dev/disk/by-uuid/*
  ln -s "../../${loop#/dev/}" "/dev/disk/by-uuid/$uuid"
  mount "$loop" "$work/volume"
  local src="$work/volume/data"
  python3 "$here/dataset.py" make "$set" "$src"
  local bytes files
  bytes=$(du -sb --apparent-size "$src" | cut -f1)
  files=$(find "$src" -type f | wc -l)
  echo "  $files files, $bytes bytes"

  "$service" "$work/svc" >"$work/service.out" 2>"$work/service.err" &
  svc_pid=$!
  for _ in $(seq 100); do grep -q '^calls=' "$work/service.out" && break; sleep 0.1; done
  grep -q '^calls=' "$work/service.out" || fail "the service did not start: $(cat "$work/service.err")"
  local registration state="$work/state"
  registration=$(sed -n 's/^registration=//p' "$work/service.out")
  "$driver" enrol "$state" "$registration" "$work/svc/ca.pem" >"$work/enrol.log" 2>&1 ||
    fail "enrolment: $(tail -n 5 "$work/enrol.log")"

  local cat_cmd=(sh -c 'find "$1" -type f -print0 | xargs -0r cat >/dev/null' - "$src")
  measure "$set" cat read "$bytes" "$files" "${cat_cmd[@]}"
  for p in "${peers[@]}"; do
    case $p in
      restic) restic init -q --repo "$work/restic" >/dev/null ;;
      borg) borg init -e repokey "$work/borg" >/dev/null 2>&1 ;;
    esac
  done
  local step n=0
  for step in full rescan incremental; do
    [[ $step == incremental ]] && python3 "$here/dataset.py" change "$src"
    measure "$set" agent "$step" "$bytes" "$files" "$driver" backup "$state" "$src"
    for p in "${peers[@]}"; do
      case $p in
        restic) measure "$set" restic "$step" "$bytes" "$files" \
          restic backup -q --repo "$work/restic" "$src" ;;
        borg) measure "$set" borg "$step" "$bytes" "$files" \
          borg create "$work/borg::s$n" "$src" ;;
      esac
    done
    n=$((n + 1))
  done

  # The full restore of the last backup into an empty folder, queued by the service.
  local backup asset
  backup=$(cat "$state/backup-id")
  asset=$(cat "$state/asset")
  mkdir -p "$work/restored/agent"
  cat >"$work/svc/queue.json" <<JSON
{"tasks": [{"task_id": "restore-e2e", "type": "RESTORE",
            "restore": {"backup_id": "$backup", "backup_asset_id": "$asset",
                        "inclusions": ["$src"], "restore_location": "$work/restored/agent"}}]}
JSON
  kill -USR1 "$svc_pid"
  measure "$set" agent restore "$bytes" "$files" "$driver" restore "$state"
  diff -rq "$src" "$work/restored/agent$src" >/dev/null || fail "the agent's restore differs from the source"
  for p in "${peers[@]}"; do
    mkdir -p "$work/restored/$p"
    case $p in
      restic) measure "$set" restic restore "$bytes" "$files" \
        restic restore -q --repo "$work/restic" latest --target "$work/restored/restic" ;;
      borg) measure "$set" borg restore "$bytes" "$files" \
        sh -c 'cd "$1" && borg extract "$2"' - "$work/restored/borg" "$work/borg::s2" ;;
    esac
    diff -rq "$src" "$work/restored/$p$src" >/dev/null || fail "$p's restore differs from the source"
  done

  local svc_rss
  svc_rss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$svc_pid/status")
  printf '%s\tservice\tpeak\t0\t0\t0\t%s\n' "$set" "$svc_rss" >>"$records"
  kill -TERM "$svc_pid"
  wait "$svc_pid" 2>/dev/null || true
  svc_pid=""
  umount "$work/volume"
  rm -rf "$work/svc" "$work/state" "$work/restored" "$work/restic" "$work/borg" \
    "$work/borg-home" "$work/restic-cache"
}

if [[ $mode == smoke ]]; then
  run_set smoke
else
  for s in $ORVEL_E2E_SETS; do
    [[ $s == [abc] ]] || fail "unknown set $s"
    run_set "$s"
  done
fi

python3 "$here/report.py" "$records" "$mode" "$out/results.json" "$out/results.txt"
cat "$out/results.txt"
echo "e2e: results in $out/results.json and $out/results.txt"
