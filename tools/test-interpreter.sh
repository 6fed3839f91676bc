#!/usr/bin/env bash
# test-interpreter.sh PYTHON VENV: one interpreter of the test matrix.
# Creates VENV with PYTHON when it is missing, installs requirements-test.txt
# (the build tools and the test requirements, nothing else), builds the wheel
# with that interpreter (scikit-build-core keeps one build folder per
# interpreter, build/<wheel tag>, so a second run recompiles only what
# changed), installs it and runs the fast Python tests: those not marked
# single_interpreter, which run in the main environment only.
set -euo pipefail
python=$1 venv=$2
if [ ! -x "$venv/bin/python" ]; then
  echo "Creating $venv with $python"
  "$python" -m venv "$venv" || { echo "test-interpreter.sh: could not create $venv with $python" >&2; exit 1; }
fi
py="$venv/bin/python"
pip=("$py" -m pip --disable-pip-version-check)
"${pip[@]}" install -q -r requirements-test.txt > "$venv/requirements.log" 2>&1 || {
  grep -v '^WARNING: Location' "$venv/requirements.log" >&2
  echo "test-interpreter.sh: the test requirements did not install into $venv" >&2; exit 1; }
rm -rf "$venv/dist"
"${pip[@]}" wheel --no-build-isolation --no-deps -w "$venv/dist" . > "$venv/wheel.log" 2>&1 || {
  cat "$venv/wheel.log" >&2; echo "test-interpreter.sh: the wheel did not build with $python" >&2; exit 1; }
"${pip[@]}" install -q --no-deps --force-reinstall "$venv"/dist/pyvarnel-*.whl 2>&1 | grep -v '^WARNING: Location' || true
"$py" -c "import pyvarnel, varnel"
"$py" -m pytest -q -m "not single_interpreter" -o cache_dir="$venv/.pytest_cache" tests/python
