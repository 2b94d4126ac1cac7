# Shell functions shared by the scripts that run the programs in a private mount namespace
# (scripts/demo.sh, bench/e2e/run.sh). Source this file; apart from orvel_check_folders, the
# functions need root and must run inside the namespace (they mount over /dev, /opt and /tmp).

# The agent's base folder: inside the namespace it starts empty.
orvel_base_folder=/opt/orvel-backup-agent

# orvel_check_folders WHO NAME=PATH...: fails, saying which folder and why, when a folder the
# programs need (the checkout, the build folder) cannot be kept inside the namespace: the agent's
# base folder is given to the agent empty, and the kernel's own file systems hold no checkout.
# Folders under /tmp or /opt are fine: orvel_cover keeps them.
orvel_check_folders() {
  local who=$1 arg name path
  shift
  for arg in "$@"; do
    name=${arg%%=*}
    path=$(realpath -m "${arg#*=}")
    case "$path/" in
      "$orvel_base_folder"/*)
        echo "$who: the $name $path lies in the agent's base folder $orvel_base_folder, which" \
          "the namespace gives the agent empty; use a folder elsewhere" >&2
        return 1
        ;;
      /proc/* | /sys/*)
        echo "$who: the $name $path lies on a kernel file system; use a folder elsewhere" >&2
        return 1
        ;;
    esac
  done
}

# orvel_cover FOLDER MODE KEEP...: puts an empty tmpfs (mode MODE) over FOLDER, with each KEEP
# folder that lies in it bound back at its own path, so that the checkout, the build folder or an
# output folder stay reachable wherever they are. A KEEP folder outside FOLDER is left alone.
orvel_cover() {
  local folder=$1 mode=$2 k fd i
  shift 2
  local paths=() fds=()
  for k in "$@"; do
    k=$(realpath -e "$k") || return 1
    [[ $k == "$folder"/* ]] || continue
    for i in "${!paths[@]}"; do
      [[ $k == "${paths[i]}" || $k == "${paths[i]}"/* ]] && continue 2
    done
    # A descriptor reaches the folder once the tmpfs hides its path.
    exec {fd}<"$k"
    paths+=("$k")
    fds+=("$fd")
  done
  mount -t tmpfs -o "mode=$mode" tmpfs "$folder"
  for i in "${!paths[@]}"; do
    mkdir -p "${paths[i]}"
    fd=${fds[i]}
    mount --no-canonicalize --rbind "/proc/self/fd/$fd" "${paths[i]}"
    exec {fd}<&-
  done
}

# orvel_private_dev HOSTDEV LOOP: puts a private /dev over the real one, which stays reachable at
# HOSTDEV: links to the usual devices, LOOP's own node (so the agent sees a real block device)
# and an empty /dev/disk/by-uuid for the links udev would make.
orvel_private_dev() {
  local hostdev=$1 loop=$2 e name
  mkdir -p "$hostdev"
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
}

# orvel_start_service PREFIX COMMAND...: starts the test backup service program (COMMAND) in the
# background with its output in PREFIX.out and PREFIX.err, and waits until it serves. Sets
# svc_pid. Returns 1, with the service's errors on stderr, when it does not start within 10 s.
orvel_start_service() {
  local prefix=$1
  shift
  "$@" >"$prefix.out" 2>"$prefix.err" &
  svc_pid=$!
  for _ in $(seq 100); do
    grep -q '^calls=' "$prefix.out" && return 0
    sleep 0.1
  done
  echo "the service did not start: $(cat "$prefix.err")" >&2
  return 1
}

# orvel_queue_restore DATA_DIR PID TASK_ID BACKUP_ID ASSET_ID INCLUSION LOCATION: has the service
# (data folder DATA_DIR, process PID) queue a restore of INCLUSION from the backup into the folder
# LOCATION.
orvel_queue_restore() {
  cat >"$1/queue.json" <<JSON
{"tasks": [{"task_id": "$3", "type": "RESTORE",
            "restore": {"backup_id": "$4", "backup_asset_id": "$5",
                        "inclusions": ["$6"], "restore_location": "$7"}}]}
JSON
  kill -USR1 "$2"
}

# orvel_wait_log LOG SECONDS TEXT [COUNT]: waits until LOG holds TEXT on COUNT lines (default 1).
# Returns 1, with the log's tail on stderr, when it does not within SECONDS.
orvel_wait_log() {
  local log=$1 n=$(($2 * 10)) text=$3 count=${4:-1}
  for _ in $(seq "$n"); do
    [[ $(grep -cF -- "$text" "$log" 2>/dev/null) -ge $count ]] && return 0
    sleep 0.1
  done
  tail -n 30 "$log" >&2
  return 1
}
