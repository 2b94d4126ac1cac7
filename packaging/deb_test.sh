#!/usr/bin/env bash
# Test of the Debian package: builds it from BUILD_DIR (deb_test.sh BUILD_DIR), checks its
# contents and control fields, runs its maintainer scripts against a systemctl stand-in that
# records its calls (with and without a running systemd), and checks its unit with
# `systemd-analyze verify` with the packaged programs in place. Needs root for the private mount
# namespace; exits 77 when not root.
set -euo pipefail

if [[ "${ORVEL_DEB_TEST_INSIDE:-}" != 1 ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "deb_test: needs root (a private mount namespace)" >&2
    exit 77
  fi
  exec env ORVEL_DEB_TEST_INSIDE=1 unshare --mount --propagation private "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib/namespace.sh"
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "deb_test: FAILED: $*" >&2
  failed=1
}

deb=$("$here/make_deb.sh" "$build" "$work")
echo "package: $deb"
bin=$(sed -n 's/^ORVEL_INSTALL_BINDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
unitdir=$(sed -n 's/^ORVEL_SYSTEMD_UNITDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
tray=$(sed -n 's/^ORVEL_BUILD_TRAY:[A-Z]*=//p' "$build/CMakeCache.txt")

# Contents: the programs (root's, executable, stripped) and the unit.
contents=$(dpkg-deb -c "$deb")
programs=(agent updater)
[[ $tray == ON ]] && programs+=(tray)
for p in "${programs[@]}"; do
  grep -Eq "^-rwxr-xr-x root/root .* \.$bin/$p\$" <<<"$contents" || fail "no executable $bin/$p"
done
grep -Eq "^-rw-r--r-- root/root .* \.$unitdir/orvel-backup-agent\.service\$" <<<"$contents" ||
  fail "no unit in $unitdir"
dpkg-deb -x "$deb" "$work/root"
for p in "${programs[@]}"; do
  readelf -S "$work/root$bin/$p" | grep -q '\.symtab' && fail "$p is not stripped"
done
"$work/root$bin/agent" manual >"$work/agent.out" 2>&1 && fail "agent manual succeeded"
grep -q 'unsupported operation' "$work/agent.out" || fail "the packaged agent does not run: $(cat "$work/agent.out")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == orvel-backup-agent ]] || fail "Package is $(field Package)"
[[ $(field Architecture) == $(dpkg --print-architecture) ]] || fail "Architecture is $(field Architecture)"
[[ $(field Depends) == *libc6* && $(field Depends) == *libgrpc* ]] ||
  fail "Depends lacks the libraries: $(field Depends)"
[[ $tray != ON || $(field Depends) == *libgtk-3* ]] || fail "Depends lacks GTK: $(field Depends)"

# The maintainer scripts against a systemctl stand-in.
dpkg-deb -e "$deb" "$work/DEBIAN"
for s in postinst prerm postrm; do
  [[ -x $work/DEBIAN/$s ]] || fail "$s is missing or not executable"
done
mkdir -p "$work/fake"
cat >"$work/fake/systemctl" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/calls"
FAKE
chmod +x "$work/fake/systemctl"
# Runs SCRIPT ARGS... and compares the systemctl calls with the expected lines (joined by ";").
expect_calls() {
  local want=$1 script=$2
  shift 2
  : >"$work/calls"
  PATH="$work/fake:$PATH" "$work/DEBIAN/$script" "$@" >/dev/null || fail "$script $* failed"
  local got
  got=$(paste -sd ';' "$work/calls")
  [[ $got == "$want" ]] || fail "$script $*: systemctl calls '$got', expected '$want'"
}
u=orvel-backup-agent.service
# A private /run: first without systemd running, then with it.
orvel_cover /run 755 "$work"
expect_calls "enable $u" postinst configure
expect_calls "disable $u" prerm remove
expect_calls "" postrm remove
mkdir -p /run/systemd/system
expect_calls "daemon-reload;enable $u;restart $u" postinst configure
expect_calls "daemon-reload;enable $u;restart $u" postinst configure 0.0.9
expect_calls "" prerm upgrade 0.2.0
expect_calls "stop $u;disable $u" prerm remove
expect_calls "daemon-reload" postrm remove
expect_calls "daemon-reload" postrm purge
expect_calls "" postrm upgrade 0.2.0
umount -R /run

# The unit as systemd reads it, with the packaged programs where it expects them.
if command -v systemd-analyze >/dev/null; then
  orvel_cover /opt 755 "$work"
  mkdir -p "$bin"
  cp -a "$work/root$bin/." "$bin/"
  grep -qx "ExecStart=$bin/agent daemon" "$work/root$unitdir/$u" || fail "ExecStart is not '$bin/agent daemon'"
  grep -qx "Restart=on-failure" "$work/root$unitdir/$u" || fail "the unit does not restart on failure"
  if ! systemd-analyze verify "$work/root$unitdir/$u" >"$work/verify.out" 2>&1; then
    fail "systemd-analyze verify: $(cat "$work/verify.out")"
  fi
  umount -R /opt
else
  echo "deb_test: systemd-analyze is not installed: the unit was not verified (scripts/setup.sh installs it)"
fi

[[ $failed == 0 ]] || exit 1
echo "deb_test: OK"
