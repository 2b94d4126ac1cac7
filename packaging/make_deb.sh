#!/usr/bin/env bash
# Builds the Debian package of the agent, the updater and the tray from a build folder whose
# programs are built: make_deb.sh BUILD_DIR OUT_DIR. The package holds what `cmake --install`
# places (stripped) and the maintainer scripts of packaging/deb; its dependencies are the shared
# libraries the programs link (dpkg-shlibdeps). Prints the package's path. The `deb` target of
# the build runs this.
set -euo pipefail

build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
name=orvel-backup-agent
version=$(cache CMAKE_PROJECT_VERSION)
maintainer=$(cache ORVEL_PACKAGE_MAINTAINER)
arch=$(dpkg --print-architecture)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/root"
DESTDIR="$root" cmake --install "$build" --component agent --strip >/dev/null
mkdir -p "$root/DEBIAN"
install -m 0755 "$here/deb/postinst" "$here/deb/prerm" "$here/deb/postrm" "$root/DEBIAN/"

# dpkg-shlibdeps reads the package list of a source tree: a minimal one will do.
programs=()
while IFS= read -r -d '' f; do programs+=("-e$f"); done < <(find "$root" -type f -perm -u+x -not -path '*/DEBIAN/*' -print0)
mkdir -p "$stage/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "${programs[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "make_deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Section: admin
Priority: optional
Depends: $depends
Recommends: debsig-verify
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Description: Orvel backup agent
 The agent service (systemd unit $name.service), which backs the host's
 volumes up to the Orvel backup service and restores them; the updater, which
 installs newer packages; and the desktop tray with its status command line.
CONTROL

deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
