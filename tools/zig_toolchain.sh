#!/usr/bin/env bash
# Writes the compiler, archiver and ranlib of one target into a folder, as
# small scripts that run zig (from PyPI's `ziglang`) for that target:
#
#   tools/zig_toolchain.sh ZIG_BINARY TARGET DIR      e.g. TARGET=aarch64-linux-gnu.2.17
#
# zig's clang links against stubs of the glibc version named in the target,
# so the wheels reference no symbol newer than that glibc, and it links its
# own libc++ statically, so they need no libstdc++ at all: one toolchain gives
# both architectures the same baseline. The scripts are rewritten only when
# they change, so that ccache (which checks the compiler's time stamp) keeps
# its hits across runs; the zig version is written into them, so that a new
# zig makes them change.
set -euo pipefail
zig=$1 target=$2 dir=$3
mkdir -p "$dir"
version=$("$zig" version)

write_if_changed() {  # NAME CONTENT
  local file="$dir/$1"
  if [ ! -f "$file" ] || [ "$(cat "$file")" != "$2" ]; then
    printf '%s\n' "$2" >"$file.tmp" && chmod +x "$file.tmp" && mv "$file.tmp" "$file"
  fi
}

# The name has "clang" in it so that ccache knows the compiler's options.
write_if_changed zig-clang++ "#!/bin/sh
# zig $version
exec '$zig' c++ -target $target \"\$@\""
write_if_changed zig-ar "#!/bin/sh
exec '$zig' ar \"\$@\""
write_if_changed zig-ranlib "#!/bin/sh
exec '$zig' ranlib \"\$@\""
