#!/usr/bin/env bash
# The demo of the whole system: the test backup service and the agent (terminal mode) on loopback
# TLS, in a private mount namespace with a loop-mounted ext4 volume holding a demo folder. The
# agent enrols, syncs and backs the folder up on its schedule; the service then queues a restore
# into a new folder, and the restored folder is compared with the original (data and metadata).
# Exits 0 only when they are equal. Needs root; nothing outside the namespace is changed (the
# loop device is detached at the end). Exits 77 when not run as root. Run scripts/setup.sh first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir="${ORVEL_DEMO_BUILD:-$root/build/release}"
. "$root/scripts/lib/namespace.sh"

if [[ "${ORVEL_DEMO_INSIDE:-}" != 1 ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "demo: needs root (a private mount namespace and a loop device)" >&2
    exit 77
  fi
  orvel_check_folders demo "checkout=$root" "build folder=$dir" || exit 2
  if [[ -z "${ORVEL_DEMO_BUILD:-}" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j "$(nproc)" --target cmd_agent cmd_tray backupservice
  fi
  exec env ORVEL_DEMO_INSIDE=1 ORVEL_DEMO_BUILD="$dir" \
    unshare --mount --propagation private "$0" "$@"
fi

# --- Inside the private mount namespace from here on. ---
agent="$dir/cmd/agent/agent"
tray="$dir/cmd/tray/tray"
service="$dir/testing/backupservice/backupservice"

step() { printf '\n=== %s\n' "$*"; }
fail() {
  printf 'demo: FAILED: %s\n' "$*" >&2
  exit 1
}

# Private, empty folders over the agent's base folder's parent and /tmp; a checkout or build
# folder under them stays reachable at its own path.
orvel_cover /opt 755 "$root" "$dir"
mkdir -p "$orvel_base_folder"
orvel_cover /tmp 1777 "$root" "$dir"
work=$(mktemp -d /tmp/orvel-demo.XXXXXX)

loop=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  umount "$work/volume" 2>/dev/null || true
  [[ -n "$loop" ]] && losetup -d "$loop" 2>/dev/null || true
}
trap cleanup EXIT

step "Making an ext4 volume on a loop device"
truncate -s 256M "$work/volume.img"
mkfs.ext4 -q -F "$work/volume.img"
loop=$(losetup -f --show "$work/volume.img")
uuid=$(blkid -p -s UUID -o value "$loop")
mkdir -p "$work/volume"
mount "$loop" "$work/volume"
echo "volume $loop UUID=$uuid mounted at $work/volume"

# A private /dev with the usual devices, the loop device and the by-UUID link udev would make.
orvel_private_dev "$work/hostdev" "$loop"
ln -s "../../${loop#/dev/}" "/dev/disk/by-uuid/$uuid"

step "Making the demo folder"
src="$work/volume/demo"
mkdir -p "$src/docs/nested/deeper/deepest" "$src/photos" "$src/empty folder"
head -c 24M /dev/urandom >"$src/photos/large.bin"
printf 'hello\n' >"$src/docs/readme.txt"
printf 'deep\n' >"$src/docs/nested/deeper/deepest/leaf.txt"
printf 'spaces\n' >"$src/docs/name with  spaces.txt"
printf 'unicode\n' >"$src/docs/Grüße – ünïcødé ✓.txt"
printf 'odd\n' >"$src/docs/-leading dash & \$dollar'quote.txt"
head -c 300000 /dev/urandom >"$src/docs/nested/medium.dat"
ln -s ../docs/readme.txt "$src/photos/link-to-readme"
ln -s /nonexistent/target "$src/docs/dangling-link"
ln "$src/docs/readme.txt" "$src/docs/hardlink-to-readme"
setfattr -n user.comment -v "a demo attribute" "$src/docs/readme.txt"
setfattr -n user.binary -v 0x00ff10 "$src/photos/large.bin"
setfacl -m u:nobody:r-- "$src/docs/readme.txt"
setfacl -d -m g:nogroup:rwx "$src/docs/nested"
chown 65534:65534 "$src/docs/nested/medium.dat"
chmod 0640 "$src/docs/nested/medium.dat"
chmod 0700 "$src/docs/nested/deeper"
touch -d "2020-02-29 12:34:56" "$src/docs/name with  spaces.txt"
find "$src" | sort | sed "s|^$work/volume||"

step "Starting the test backup service on loopback TLS"
cat >"$work/service.json" <<JSON
{"tenant": "tenant-demo",
 "policy": {"schedule": {"type": "interval", "interval": "24h"},
            "inclusions": ["$src"], "exclusions": [],
            "throttling": {"type": "none"}},
 "server_config": {"sync_interval_seconds": 5}}
JSON
orvel_start_service "$work/service" "$service" "$work/svc" --config "$work/service.json" ||
  fail "the service did not start"
pids+=("$svc_pid")
cat "$work/service.out"
registration=$(sed -n 's/^registration=//p' "$work/service.out")
# The agent trusts the system's CA bundle: in this namespace, that is the service's CA.
mount --bind "$work/svc/ca.pem" /etc/ssl/certs/ca-certificates.crt

step "Starting the agent (terminal mode)"
"$agent" terminal -reg-service "$registration" >"$work/agent.log" 2>&1 &
pids+=($!)

# Waits up to $1 seconds for the agent's log to contain $2.
wait_log() {
  orvel_wait_log "$work/agent.log" "$1" "$2" "${3:-1}" || fail "no \"$2\" in the agent's log within $1 s"
}
show() { (grep -F -- "$1" "$work/agent.log" || true) | head -n 1 | sed 's/^time=[^ ]* //'; }

wait_log 20 'msg="Agent registered"'
show 'msg="Agent registered"'
wait_log 20 'msg="Deployment phase completed"'
show 'msg="Deployment phase completed"'
"$tray" get-status

step "Backing up on the schedule (the first backup is due at once)"
wait_log 20 'msg="Backup condition reached, creating backup runner"'
wait_log 20 'msg="Received C&C approval for backup'
show 'msg="Received C&C approval for backup'
wait_log 120 'msg="Backup completed, updating agent config"'
show 'msg="Backup completed, updating agent config"'
"$tray" get-status
backup_id=$(grep -F 'msg="Received C&C approval for backup' "$work/agent.log" | tail -n 1 |
  sed -n 's/.*backupId=\([^ ]*\).*/\1/p')
agent_id=$("$tray" get-status | sed -n 's/^ *Agent ID: //p')
echo "backup $backup_id of asset $agent_id"

step "Backup now, asked from the tray over the status socket"
"$tray" backup-now
wait_log 20 'msg="Backup was request from tray, resetting last backup time"'
show 'msg="Backup was request from tray'
wait_log 60 'msg="Backup completed, updating agent config"' 2
"$tray" get-status
backup_id=$(grep -F 'msg="Received C&C approval for backup' "$work/agent.log" | tail -n 1 |
  sed -n 's/.*backupId=\([^ ]*\).*/\1/p')
echo "second backup $backup_id"

step "The service queues a restore into a new folder"
restored="$work/restored"
mkdir -p "$restored"
orvel_queue_restore "$work/svc" "$svc_pid" restore-demo "$backup_id" "$agent_id" "$src" "$restored"
for _ in $(seq 50); do grep -q '^queued=1' "$work/service.out" && break; sleep 0.1; done
grep -q '^queued=1' "$work/service.out" || fail "the service did not queue the restore: $(cat "$work/service.err")"
echo "queued restore-demo: backup $backup_id into $restored"
wait_log 60 'msg="Starting a restore"'
wait_log 120 'msg="Restore completed"'
show 'msg="Restore completed"'
"$tray" get-status

step "The service's record of calls"
sed -n 's|.*"method":"/\([^"]*\)".*|\1|p' "$work/svc/calls.jsonl" | uniq -c

step "Comparing the restored folder with the original"
out="$restored$src"
[[ -d "$out" ]] || fail "nothing restored at $out"
diff -r --no-dereference "$src" "$out" || fail "the data differ"
# Folder sizes depend on the file system; everything else must match (times to the second).
meta() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf '%P type=d mode=%m owner=%U:%G mtime=%T@\n' \) \
    -o \( ! -type d -printf '%P type=%y mode=%m owner=%U:%G size=%s mtime=%T@ link=%l\n' \) |
    sed 's/mtime=\([0-9]*\)\.[0-9]*/mtime=\1/' | sort)
}
diff <(meta "$src") <(meta "$out") || fail "owners, modes, sizes, times or links differ"
# Extended attributes (ACLs included, as system.posix_acl_*) and ACLs, file by file in name order.
attrs() {
  (cd "$1" && find . -mindepth 1 -print0 | sort -z | while IFS= read -r -d '' f; do
    getfattr -d -m - -h --absolute-names -- "$f" 2>/dev/null
    [[ -L "$f" ]] || getfacl -p -- "$f" 2>/dev/null
  done)
}
diff <(attrs "$src") <(attrs "$out") || fail "extended attributes or ACLs differ"
[[ $(stat -c %i "$out/docs/readme.txt") == $(stat -c %i "$out/docs/hardlink-to-readme") ]] ||
  echo "note: the hard link was restored as a separate file"
echo "restored folder equals the original: data, owners, modes, times, links, xattrs and ACLs"

step "Stopping the agent"
kill -TERM "${pids[1]}"
wait "${pids[1]}" && echo "agent exited 0"
tail -n 3 "$work/agent.log" | sed 's/^time=[^ ]* //'
echo
echo "demo: OK"
