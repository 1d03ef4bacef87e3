#!/usr/bin/env bash
# An aarch64 CPython to run on this x86_64 machine: Debian's arm64 python3
# packages unpacked into DIR/root (nothing is installed into the system) and
# DIR/venv, a virtual environment whose bin/python runs the interpreter under
# qemu-user-static. Prints the interpreter's version (X.Y).
#
#   tools/emulated_python.sh DIR
#
# The venv's python is a script that hands qemu its own path as argv[0]
# (-0), so that Python finds pyvenv.cfg beside it and sys.executable is the
# script: subprocesses (the command line's test) are emulated too, without
# registering qemu with the kernel's binfmt_misc.
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)

# The Makefile's .dist-system-deps installs qemu-user-static and adds arm64's package lists.
if ! command -v qemu-aarch64-static >/dev/null || ! apt-cache show python3-minimal:arm64 >/dev/null 2>&1; then
  echo "fennimar: qemu-user-static or Debian's arm64 package lists are missing (make dist-smoke installs them)" >&2
  exit 1
fi

version=$(apt-cache depends python3-minimal:arm64 | sed -n 's/.*Depends: python\(3\.[0-9]*\)-minimal.*/\1/p' | head -1)
[ -n "$version" ] || { echo "fennimar: Debian offers no arm64 python3 here" >&2; exit 1; }

# The interpreter, its standard library, and the shared libraries that the
# standard modules and numpy need (names of Debian 12's packages).
packages="python$version-minimal libpython$version-minimal libpython$version-stdlib libc6 libgcc-s1 libstdc++6 \
zlib1g libexpat1 libffi8 libssl3 libbz2-1.0 liblzma5 libuuid1 libcrypt1"
root="$dir/root"
if [ "$(cat "$root/.packages" 2>/dev/null)" != "$packages" ]; then
  rm -rf "$root" "$dir/debs" && mkdir -p "$root" "$dir/debs"
  # shellcheck disable=SC2086  # one word per package
  (cd "$dir/debs" && apt-get download -q=2 $(printf '%s:arm64 ' $packages) 2>/dev/null)
  for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$root"; done
  echo "$packages" >"$root/.packages"
fi

venv="$dir/venv"
mkdir -p "$venv/bin" "$venv/lib/python$version/site-packages"
printf 'home = %s/usr/bin\ninclude-system-site-packages = false\nversion = %s\n' "$root" "$version" >"$venv/pyvenv.cfg"
printf '#!/bin/sh\nexec qemu-aarch64-static -L %s -0 "$0" %s/usr/bin/python%s "$@"\n' "$root" "$root" "$version" \
  >"$venv/bin/python"
chmod +x "$venv/bin/python"
machine=$("$venv/bin/python" -c 'import platform; print(platform.machine())')
[ "$machine" = aarch64 ] || { echo "fennimar: the emulated python reports $machine" >&2; exit 1; }
echo "$version"
