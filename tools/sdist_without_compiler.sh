#!/usr/bin/env bash
# pip's fallback on a platform without a wheel, on a machine without a C++
# compiler: installing the sdist must fail with fennimar's one line naming
# what is missing, not with CMake's own errors.
#
#   tools/sdist_without_compiler.sh SDIST PYTHON WORK_DIR
#
# The compilers are hidden in a mount namespace of this command alone, by
# empty file systems over /usr/bin and /usr/local/bin (CMake looks there
# whatever PATH says); the interpreter must live elsewhere (pyenv's). CMake
# itself then comes from the package index, as it does where none is installed.
# Needs root (unshare -m); elsewhere it says so and passes.
set -euo pipefail
sdist=$(realpath "$1") python=$2 work=$3
expected="fennimar: building from source needs a C++17 compiler"

if ! unshare -m true 2>/dev/null; then
  echo "sdist without a compiler: not checked (unshare -m needs root here)"
  exit 0
fi
case "$(realpath "$python")" in /usr/bin/* | /usr/local/bin/*)
  echo "sdist without a compiler: not checked ($python is under the hidden folders)"; exit 0 ;;
esac
rm -rf "$work" && "$python" -m venv "$work/venv"
venv_python=$(realpath "$work/venv/bin/python")
if unshare -m sh -c "mount -t tmpfs none /usr/local/bin && mount -t tmpfs none /usr/bin \
    && exec '$venv_python' -m pip install --no-deps '$sdist'" >"$work/pip.log" 2>&1; then
  echo "fennimar: the sdist installed with the compilers hidden" >&2; exit 1
fi
if ! grep -q "$expected" "$work/pip.log" || grep -q "CMAKE_CXX_COMPILER" "$work/pip.log"; then
  echo "fennimar: the sdist without a compiler did not say what is missing:" >&2
  cat "$work/pip.log" >&2; exit 1
fi
echo "sdist without a compiler: $(grep -o "$expected.*" "$work/pip.log")"
