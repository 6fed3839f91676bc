#!/usr/bin/env bash
# setup-venv.sh PYTHON VENV: creates the virtual environment VENV with PYTHON
# when it is missing and installs the development requirements into it.
set -euo pipefail
python=$1 venv=$2
if [ ! -x "$venv/bin/python" ]; then
  echo "Creating $venv with $python"
  "$python" -m venv "$venv" || { echo "setup-venv.sh: could not create $venv with $python" >&2; exit 1; }
fi
"$venv/bin/python" -m pip install -q --upgrade pip 2>&1 | grep -v '^WARNING: Location' || true
"$venv/bin/python" -m pip install -q -r requirements-dev.txt 2>&1 | grep -v '^WARNING: Location' || true
"$venv/bin/python" -m pip check >/dev/null 2>&1 || "$venv/bin/python" -m pip install -r requirements-dev.txt
"$venv/bin/python" -c "import numpy, scipy, pytest, nanobind, scikit_build_core" || {
  echo "setup-venv.sh: the requirements did not install into $venv" >&2; exit 1; }
