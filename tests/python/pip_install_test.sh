#!/usr/bin/env bash
# pip_install_test.sh PYTHON PACKAGE_DIR
# Installs the package with pip into a fresh virtual environment (offline:
# the system's setuptools and numpy, no index) and runs the tour from
# outside the source tree with the environment's interpreter.
set -euo pipefail
python=$1 package=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qeda-pip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "pip install test: $*" >&2; exit 1; }

# A copy, so that the build leaves nothing in the source tree.
cp -r "$package" "$work/python"
rm -rf "$work/python/build" "$work/python/"*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation --no-deps "$work/python" \
  || fail "pip install failed"
rm -rf "$work/python"

cd "$work"
where=$("$work/venv/bin/python" -c "import qedalib; print(qedalib.__file__)")
case $where in "$work/venv/"*) ;; *) fail "qedalib imported from $where, not the environment" ;; esac
out=$("$work/venv/bin/python" "$package/examples/tour.py") || fail "the tour failed"
echo "$out"
grep -q '^C401:0   QEDA-RK401a' <<<"$out" || fail "the tour lists no boards"
grep -q 'outputs read back 0x000000a5' <<<"$out" || fail "the outputs do not read back"
grep -q 'inputs 10010000' <<<"$out" || fail "the inputs are not the rack's"
grep -q 'absent board: no board B999:0' <<<"$out" || fail "no exception for an absent board"
