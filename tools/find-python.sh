#!/usr/bin/env bash
# Prints the path of a CPython interpreter for the project's environments.
#   find-python.sh newest    the newest CPython 3 this machine has
#   find-python.sh default   the interpreter `python3` resolves to
#   find-python.sh 3.X       the newest CPython 3.X (exit status 1 and no
#                            output when the machine has none)
set -euo pipefail

real_path() { "$1" -c 'import sys; print(sys.executable)' 2>/dev/null; }

case "${1:-newest}" in
default)
  exe=$(command -v python3 || true)
  [ -n "$exe" ] || { echo "find-python.sh: no python3 on PATH" >&2; exit 1; }
  real_path "$exe"
  ;;
newest | 3.*)
  want=""
  [ "$1" = newest ] || want=${1#3.}
  best="" best_ver=0
  candidates=()
  for minor in 14 13 12 11 10 9; do
    c=$(command -v "python3.$minor" 2>/dev/null || true)
    [ -n "$c" ] && candidates+=("$c")
  done
  for d in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3 /usr/bin/python3.[0-9] /usr/bin/python3.[0-9][0-9]; do
    [ -x "$d" ] && candidates+=("$d")
  done
  for c in "${candidates[@]}"; do
    # Free-threaded builds (3.13t and later) and interpreters without venv or
    # headers are skipped: the module is built for the default build.
    ver=$("$c" - 2>/dev/null <<'PY' || true
import sys, sysconfig, os, ensurepip
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    raise SystemExit(1)
inc = sysconfig.get_paths()["include"]
if not os.path.exists(os.path.join(inc, "Python.h")):
    raise SystemExit(1)
print(sys.version_info[0] * 10000 + sys.version_info[1] * 100 + sys.version_info[2])
PY
)
    [ -n "$ver" ] || continue
    [ -z "$want" ] || [ $(( ver / 100 % 100 )) = "$want" ] || continue
    if [ "$ver" -gt "$best_ver" ]; then best_ver=$ver; best=$c; fi
  done
  if [ -z "$best" ]; then
    [ -n "$want" ] && exit 1
    echo "find-python.sh: no usable CPython 3 (with venv and headers) found" >&2; exit 1
  fi
  real_path "$best"
  ;;
*) echo "usage: find-python.sh newest|default|3.X" >&2; exit 2 ;;
esac
