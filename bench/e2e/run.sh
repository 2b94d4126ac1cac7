#!/usr/bin/env bash
# End-to-end benchmark of backup and restore. Each data set lives on a loop-mounted ext4 volume in
# a private mount and network namespace (its loopback carries nothing but the benchmark), with the
# test backup service program on loopback TLS. For each set:
#   - the machine's floors: `cat` and `md5sum` of the data, and a TLS stream of the same byte
#     count over loopback (e2e_driver tls-stream);
#   - the agent's backup and restore entry points (bench/e2e/e2e_driver, one process per step),
#     side by side with restic and borg (local repositories, default settings; when installed,
#     --full installs them): the first (full) backup, an unchanged re-scan, an incremental after
#     about 1% of the blocks changed, a full restore into an empty folder, and a restore over that
#     restored copy after about 1% of its blocks were changed (the agent compares block by block
#     where its thresholds allow and fetches what differs); every restore is compared with the
#     source;
#   - the whole agent program as users run it (enrolled with the service, backing up on its
#     schedule, on the tray's "backup now", and restoring on the service's task), timed from its
#     log;
#   - a separate run of the entry points under strace that counts the fsync calls of the agent
#     and of the service (its times are slowed by strace and labelled so).
# Every step records wall time, peak resident memory, CPU time, the bytes that crossed loopback
# (agent steps: IP packets, both directions, headers included) or the repository's growth (restic
# and borg), the machine's load average before and after it, and for the agent the CPU time of each
# thread (sampled). Each backup step is followed by a flush of the tool's store (a syncfs of the
# test storage's data folder, of restic's or of borg's repository), timed as a column of its own:
# restic and borg flush their repositories, the test storage leaves its block files to the kernel.
# The tools take turns at going first: the order rotates from step to step. Writes results.json,
# results.txt (a table) and each step's log (logs/) and thread figures (threads/) to the output
# folder.
#
#   bench/e2e/run.sh [--smoke|--full] [--set a|b|c]... [--scale F] [--out DIR]
#
# --smoke (default): a few hundred small files and a sparse-content 66 MiB file, in well under a
# minute. --full: set a (20 000 mixed files, about 1.5 GB), b (1 000 000 small files; ORVEL_E2E_B_FILES
# makes it smaller) and c (4 files of 1 GiB; ORVEL_E2E_C_FILES makes it fewer); minutes, and about
# four times each set's size of free disk in the work folder (ORVEL_E2E_WORK, default /var/tmp).
# --scale F (a fraction) scales the number of files of sets a and b, for quicker runs.
# ORVEL_E2E_SKIP="proc strace" leaves out the whole-program run and the strace run. Needs root;
# exits 77 when not root. Runs with a warm page cache: caches are not dropped, so every tool reads
# the data from memory alike.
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
  . "$root/scripts/lib/namespace.sh"
  orvel_check_folders e2e "checkout=$root" "build folder=$dir" "output folder=$out" \
    "work folder=${ORVEL_E2E_WORK:-/var/tmp}" || exit 2
  if [[ -z "${ORVEL_E2E_BUILD:-}" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$(nproc)" --target e2e_driver backupservice cmd_agent cmd_tray
  fi
  if [[ $mode == full ]] && ! { command -v restic && command -v borg; } >/dev/null; then
    apt-get install -y -q restic borgbackup >/dev/null
  fi
  mkdir -p "$out"
  out=$(cd "$out" && pwd -P)
  exec env ORVEL_E2E_INSIDE=1 ORVEL_E2E_BUILD="$dir" ORVEL_E2E_SETS="${sets:-a b c}" \
    unshare --mount --net --propagation private "$0" "--$mode" --out "$out"
fi

# --- Inside the private mount and network namespaces from here on. ---
. "$root/scripts/lib/namespace.sh"
ip link set lo up
driver="$ORVEL_E2E_BUILD/bench/e2e/e2e_driver"
service="$ORVEL_E2E_BUILD/testing/backupservice/backupservice"
agent="$ORVEL_E2E_BUILD/cmd/agent/agent"
tray="$ORVEL_E2E_BUILD/cmd/tray/tray"
skip=" ${ORVEL_E2E_SKIP:-} "
[[ -x "$agent" && -x "$tray" ]] || skip="$skip proc "
command -v strace >/dev/null || skip="$skip strace "
work=$(mktemp -d "${ORVEL_E2E_WORK:-/var/tmp}/orvel-e2e.XXXXXX")
records="$work/records.tsv"
rm -rf "$out/logs" "$out/threads"
mkdir -p "$out/logs" "$out/threads"
: >"$records"

fail() {
  printf 'e2e: FAILED: %s\n' "$*" >&2
  exit 1
}

# The agent's base folder's parent and /tmp (the tray's socket): private and empty but for the
# folders this run needs.
keep=("$root" "$ORVEL_E2E_BUILD" "$out" "$work")
# The work folder's parent as it is outside, where the work folder is removed at the end (inside
# a cover, its path is a mount point).
exec {work_parent}<"$(dirname "$work")"
orvel_cover /opt 755 "${keep[@]}"
orvel_cover /tmp 1777 "${keep[@]}"

loop=""
pids=()
cleanup() {
  local p
  # The services and the agent program, then what else this shell started (a step, a sampler).
  for p in "${pids[@]}" $(jobs -p); do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
  umount "$work/volume" 2>/dev/null || true
  [[ -n "$loop" ]] && losetup -d "$loop" 2>/dev/null
  rm -rf --one-file-system "/proc/self/fd/$work_parent/$(basename "$work")"
}
trap cleanup EXIT
trap "exit 143" TERM INT

# One loop device for every set (each set makes a new file system on it) in a private /dev.
if [[ $mode == smoke ]]; then truncate -s 512M "$work/volume.img"; else truncate -s 12G "$work/volume.img"; fi
loop=$(losetup -f --show "$work/volume.img")
mkdir -p "$work/volume"
orvel_private_dev /opt/hostdev "$loop"

# The bytes that crossed loopback so far (each packet once, with its headers).
lo_bytes() { sed -n 's/^ *lo: *//p' /proc/net/dev | awk '{ print $1 }'; }
# What a step of TOOL sent: loopback bytes for the agent, the repository's size for a peer.
sent_now() {
  case $1 in
    agent* | tls) lo_bytes ;;
    restic) du -sb "$work/restic" | cut -f1 ;;
    borg) du -sb "$work/borg" | cut -f1 ;;
    *) echo 0 ;;
  esac
}
# ----- Measuring (the records, a step's readings, the flush after a backup) -----
# record SET TOOL STEP SECONDS BYTES FILES RSS_KB SENT USER SYS [FSYNC_AGENT FSYNC_SERVICE
#        [FLUSH_SECONDS LOAD_BEFORE LOAD_AFTER]]
record() {
  local IFS=$'\t'
  echo "$*" >>"$records"
  printf '  %-12s %-14s %8s s%s\n' "$2" "$3" "$4" "${13:+ + flush ${13} s}"
}

# The one-minute load average of the machine.
load1() { cut -d' ' -f1 /proc/loadavg; }

# flush_seconds FOLDER: flushes the file system holding FOLDER (syncfs) and prints how long it took.
flush_seconds() {
  local t0
  t0=$(date +%s.%N)
  sync -f "$1"
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'
}

# measure SET TOOL STEP BYTES FILES CMD...: runs CMD; records wall time, peak resident memory, CPU
# time, what was sent, the load before and after and (agent tools) the CPU time of each thread.
# With `flush` set to a folder (a backup's store), that file system and the data's are flushed
# before the step (untimed, so the flush after it holds only what the step wrote) and the store's
# again after it, timed.
measure() {
  local set=$1 tool=$2 step=$3 bytes=$4 files=$5
  shift 5
  local s0 s1 t0 t1 pid probe="" l0 l1 flushed=""
  if [[ -n "${flush:-}" ]]; then
    # The data volume first: its loop device writes into a file beside the stores.
    sync -f "$work/volume"
    sync -f "$flush"
  fi
  l0=$(load1)
  s0=$(sent_now "$tool")
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M %U %S' -o "$work/time.out" "$@" >"$work/step.log" 2>&1 &
  pid=$!
  if [[ $tool == agent* ]]; then
    python3 "$here/probe.py" threads "$pid" "$out/threads/$set-$tool-$step.json" &
    probe=$!
  fi
  wait "$pid" || fail "$tool $step: $(tail -n 5 "$work/step.log")"
  t1=$(date +%s.%N)
  [[ -n "${flush:-}" ]] && flushed=$(flush_seconds "$flush")
  l1=$(load1)
  [[ -n "$probe" ]] && wait "$probe"
  s1=$(sent_now "$tool")
  cp "$work/step.log" "$out/logs/$set-$tool-$step.log"
  local rss user sys
  read -r rss user sys < <(tail -n 1 "$work/time.out")
  record "$set" "$tool" "$step" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')" \
    "$bytes" "$files" "$rss" $((s1 - s0)) "$user" "$sys" "" "" "$flushed" "$l0" "$l1"
}

# set_fsync_counts AGENT SERVICE: fills the fsync counts of the last record.
set_fsync_counts() {
  awk -v fa="$1" -v fs="$2" -v n="$(wc -l <"$records")" 'BEGIN { FS = OFS = "\t" }
    NR == n { $11 = fa; $12 = fs } { print }' "$records" >"$records.new"
  mv "$records.new" "$records"
}

# The agent first, then the peers, each step starting one further along the list.
turn=0
# rotated TOOL...: the tools in this step's order.
rotated() {
  local -a t=("$@")
  local i n=${#t[@]}
  for ((i = 0; i < n; i++)); do echo "${t[(i + turn) % n]}"; done
}
# ----- end of measuring -----

peers=()
command -v restic >/dev/null && peers+=(restic)
command -v borg >/dev/null && peers+=(borg)
export RESTIC_PASSWORD=orvel-e2e BORG_PASSPHRASE=orvel-e2e BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR="$work/borg-home" RESTIC_CACHE_DIR="$work/restic-cache"
borg_n=0

# backup_one SET TOOL STEP SRC BYTES FILES: the tool's backup of SRC, its store flushed after it.
backup_one() {
  case $2 in
    agent) flush="$work/svc" measure "$1" agent "$3" "$5" "$6" "$driver" backup "$state" "$4" ;;
    restic) flush="$work/restic" measure "$1" restic "$3" "$5" "$6" \
      restic backup -q --repo "$work/restic" "$4" ;;
    borg) flush="$work/borg" measure "$1" borg "$3" "$5" "$6" borg create "$work/borg::s$borg_n" "$4" ;;
  esac
}

# restore_all SET SRC BYTES FILES STATE: for the agent (driver) and each peer (rotated), a restore
# of the last backup into an empty folder, then one over that copy after about 1% of its blocks
# changed, each compared with SRC; the copy is removed before the next tool's turn (disk space).
# The source is moved away during each restore: the agent would take blocks that equal the
# backed-up ones from it instead of fetching them.
restore_all() {
  local set=$1 src=$2 bytes=$3 files=$4 state=$5 t step
  for t in $(rotated agent "${peers[@]}"); do
    local copy="$work/restored/$t"
    mkdir -p "$copy"
    for step in restore restore-over; do
      [[ $step == restore-over ]] && python3 "$here/dataset.py" change "$copy$src" 7
      mv "$src" "$src.away"
      case $t in
        agent)
          orvel_queue_restore "$work/svc" "$svc_pid" "$step-$(date +%s%N)" \
            "$(cat "$state/backup-id")" "$(cat "$state/asset")" "$src" "$copy"
          measure "$set" agent "$step" "$bytes" "$files" "$driver" restore "$state"
          ;;
        restic) measure "$set" restic "$step" "$bytes" "$files" \
          restic restore -q --repo "$work/restic" latest --target "$copy" ;;
        borg) measure "$set" borg "$step" "$bytes" "$files" \
          sh -c 'cd "$1" && borg extract "$2"' - "$copy" "$work/borg::s$((borg_n - 1))" ;;
      esac
      mv "$src.away" "$src"
      diff -rq "$src" "$copy$src" >/dev/null || fail "$t's $step differs from the source"
    done
    rm -rf "$copy"
  done
}

# The whole agent program, enrolled with a service of its own (which knows no earlier backup of
# the volume) and run as a user runs it; each step is timed from the agent's log, from the line
# that starts it to the line that ends it.
proc_pass() {
  local set=$1 src=$2 bytes=$3 files=$4
  local log="$work/agent.log" stop="$work/probe.stop" agent_pid
  local began="Backup condition reached, creating backup runner"
  local ended="Backup completed, updating agent config"
  # proc_step STEP N FIRST LAST: waits for the Nth LAST line and records the step.
  proc_step() {
    orvel_wait_log "$log" 3600 "$4" "$2" || fail "agent program $1: no \"$4\" in its log"
    touch "$stop"
    wait "$probe"
    local t0 t1 s1 c1
    t0=$(python3 "$here/probe.py" logtime "$log" "$3" "$2")
    t1=$(python3 "$here/probe.py" logtime "$log" "$4" "$2")
    s1=$(lo_bytes)
    read -r -a c1 < <(python3 "$here/probe.py" cpu "$agent_pid")
    record "$set" agent-proc "$1" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')" \
      "$bytes" "$files" "$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$agent_pid/status")" \
      $((s1 - s0)) "$(awk -v a="${c0[0]}" -v b="${c1[0]}" 'BEGIN { printf "%.2f", b - a }')" \
      "$(awk -v a="${c0[1]}" -v b="${c1[1]}" 'BEGIN { printf "%.2f", b - a }')" "" "" "" "$l0" \
      "$(load1)"
  }
  # proc_start STEP: the readings a step starts from.
  proc_start() {
    rm -f "$stop"
    l0=$(load1)
    s0=$(lo_bytes)
    read -r -a c0 < <(python3 "$here/probe.py" cpu "$agent_pid")
    python3 "$here/probe.py" threads "$agent_pid" "$out/threads/$set-agent-proc-$1.json" "$stop" &
    probe=$!
  }
  local s0 probe c0 l0 main_pid=$svc_pid
  # Its policy backs up the set on the agent's first run and then daily, or when the tray asks.
  orvel_start_service "$work/service-proc" "$service" "$work/svc-proc" --inclusion "$src" \
    --schedule '{"type": "interval", "interval": "24h"}' --throttling '{"type": "none"}' \
    --sync-interval 1 ||
    fail "the service did not start"
  pids+=("$svc_pid")
  # The agent program trusts the system's CA bundle: in this namespace, that is the service's CA.
  mount --bind "$work/svc-proc/ca.pem" /etc/ssl/certs/ca-certificates.crt
  s0=$(lo_bytes)
  "$agent" terminal -reg-service "$(sed -n 's/^registration=//p' "$work/service-proc.out")" \
    >"$log" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  c0=(0 0)
  l0=$(load1)
  rm -f "$stop"
  python3 "$here/probe.py" threads "$agent_pid" "$out/threads/$set-agent-proc-full.json" "$stop" &
  probe=$!
  proc_step full 1 "$began" "$ended"
  proc_start rescan
  "$tray" backup-now >/dev/null
  proc_step rescan 2 "$began" "$ended"
  python3 "$here/dataset.py" change "$src" 2
  proc_start incremental
  "$tray" backup-now >/dev/null
  proc_step incremental 3 "$began" "$ended"
  local backup asset
  backup=$(grep -F 'msg="Received C&C approval for backup' "$log" | tail -n 1 |
    sed -n 's/.*backupId=\([^ ]*\).*/\1/p')
  asset=$("$tray" get-status | sed -n 's/^ *Agent ID: //p')
  mkdir -p "$work/restored/proc"
  proc_start restore
  mv "$src" "$src.away"
  orvel_queue_restore "$work/svc-proc" "$svc_pid" restore-proc "$backup" "$asset" "$src" \
    "$work/restored/proc"
  proc_step restore 1 "Starting a restore" "Restore completed"
  mv "$src.away" "$src"
  diff -rq "$src" "$work/restored/proc$src" >/dev/null ||
    fail "the agent program's restore differs from the source"
  kill -TERM "$agent_pid"
  wait "$agent_pid" || fail "the agent program exited $?: $(tail -n 5 "$log")"
  unset 'pids[-1]'
  kill -TERM "$svc_pid"
  wait "$svc_pid" 2>/dev/null || true
  unset 'pids[-1]'
  svc_pid=$main_pid
  umount /etc/ssl/certs/ca-certificates.crt
  cp "$log" "$out/logs/$set-agent-proc.log"
}

# The entry points again with a fresh enrolment, the driver and a second service under strace,
# counting the calls that flush data to disk, step by step.
strace_pass() {
  local set=$1 src=$2 bytes=$3 files=$4
  local calls="fsync,fdatasync,syncfs,sync_file_range,msync"
  local pattern='^[0-9]+ +(fsync|fdatasync|syncfs|sync_file_range|msync)\('
  local main_pid=$svc_pid tracer state="$work/state-strace" step n0 fa fs
  orvel_start_service "$work/service-strace" strace -f --seccomp-bpf -qq -e trace="$calls" \
    -o "$work/service.strace" "$service" "$work/svc-strace" || fail "the traced service did not start"
  tracer=$svc_pid
  svc_pid=$(cat "/proc/$tracer/task/$tracer/children")
  pids+=("$svc_pid" "$tracer")
  "$driver" enrol "$state" "$(sed -n 's/^registration=//p' "$work/service-strace.out")" \
    "$work/svc-strace/ca.pem" >"$work/enrol.log" 2>&1 || fail "enrolment: $(tail -n 5 "$work/enrol.log")"
  for step in full rescan incremental restore; do
    [[ $step == incremental ]] && python3 "$here/dataset.py" change "$src" 3
    n0=$(grep -cE "$pattern" "$work/service.strace" || true)
    if [[ $step == restore ]]; then
      rm -rf "$work/restored/strace"
      mkdir -p "$work/restored/strace"
      orvel_queue_restore "$work/svc-strace" "$svc_pid" restore-strace "$(cat "$state/backup-id")" \
        "$(cat "$state/asset")" "$src" "$work/restored/strace"
      set -- "$driver" restore "$state"
    else
      set -- "$driver" backup "$state" "$src"
    fi
    [[ $step == restore ]] && mv "$src" "$src.away"
    measure "$set" agent-strace "$step" "$bytes" "$files" \
      strace -f --seccomp-bpf -qq -e trace="$calls" -o "$work/agent.strace" "$@"
    [[ $step == restore ]] && mv "$src.away" "$src"
    fa=$(grep -cE "$pattern" "$work/agent.strace" || true)
    fs=$(($(grep -cE "$pattern" "$work/service.strace" || true) - n0))
    set_fsync_counts "$fa" "$fs"
  done
  diff -rq "$src" "$work/restored/strace$src" >/dev/null || fail "the traced restore differs from the source"
  kill -TERM "$svc_pid"
  wait "$tracer" 2>/dev/null || true
  unset 'pids[-1]'
  unset 'pids[-1]'
  svc_pid=$main_pid
}

run_set() {
  local set=$1 uuid
  echo "=== set $set"
  # Set b needs more inodes than ext4 gives the volume by default.
  if [[ $set == b ]]; then mkfs.ext4 -q -F -N 1500000 "$loop"; else mkfs.ext4 -q -F "$loop"; fi
  uuid=$(blkid -p -s UUID -o value "$loop")
  rm -f /dev/disk/by-uuid/*
  ln -s "../../${loop#/dev/}" "/dev/disk/by-uuid/$uuid"
  mount "$loop" "$work/volume"
  local src="$work/volume/data"
  python3 "$here/dataset.py" make "$set" "$src"
  local bytes files
  # %.0f: awk's %d stops at 2^31 - 1; its doubles hold byte counts exactly up to 2^53.
  bytes=$(find "$src" -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%.0f", n }')
  files=$(find "$src" -type f | wc -l)
  echo "  $files files, $bytes bytes; load average $(cut -d' ' -f1-3 /proc/loadavg)"

  orvel_start_service "$work/service" "$service" "$work/svc" || fail "the service did not start"
  pids+=("$svc_pid")
  local state="$work/state"
  "$driver" enrol "$state" "$(sed -n 's/^registration=//p' "$work/service.out")" \
    "$work/svc/ca.pem" >"$work/enrol.log" 2>&1 ||
    fail "enrolment: $(tail -n 5 "$work/enrol.log")"

  measure "$set" cat read "$bytes" "$files" \
    sh -c 'find "$1" -type f -print0 | xargs -0r cat >/dev/null' - "$src"
  measure "$set" md5sum read "$bytes" "$files" \
    sh -c 'find "$1" -type f -print0 | xargs -0r md5sum >/dev/null' - "$src"
  measure "$set" tls stream "$bytes" "$files" "$driver" tls-stream "$bytes"
  for p in "${peers[@]}"; do
    case $p in
      restic) restic init -q --repo "$work/restic" >/dev/null ;;
      borg) borg init -e repokey "$work/borg" >/dev/null 2>&1 ;;
    esac
  done
  local step t
  for step in full rescan incremental; do
    [[ $step == incremental ]] && python3 "$here/dataset.py" change "$src" 1
    for t in $(rotated agent "${peers[@]}"); do
      backup_one "$set" "$t" "$step" "$src" "$bytes" "$files"
    done
    borg_n=$((borg_n + 1))
    turn=$((turn + 1))
  done

  restore_all "$set" "$src" "$bytes" "$files" "$state"
  turn=$((turn + 1))

  [[ $skip == *" proc "* ]] || proc_pass "$set" "$src" "$bytes" "$files"
  [[ $skip == *" strace "* ]] || strace_pass "$set" "$src" "$bytes" "$files"

  printf '%s\tservice\tpeak\t0\t0\t0\t%s\n' "$set" \
    "$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$svc_pid/status")" >>"$records"
  kill -TERM "$svc_pid"
  wait "$svc_pid" 2>/dev/null || true
  pids=()
  umount "$work/volume"
  rm -rf "$work/svc" "$work/svc-proc" "$work/svc-strace" "$work/state" "$work/state-strace" "$work/restored" \
    "$work/restic" "$work/borg" "$work/borg-home" "$work/restic-cache"
}

if [[ $mode == smoke ]]; then
  run_set smoke
else
  for s in $ORVEL_E2E_SETS; do
    [[ $s == [abc] ]] || fail "unknown set $s"
    run_set "$s"
  done
fi

python3 "$here/report.py" "$records" "$mode" "$out/results.json" "$out/results.txt" "$out/threads"
cat "$out/results.txt"
echo "e2e: results in $out/results.json and $out/results.txt"
