#!/usr/bin/env bash
# install_test.sh BUILD_DIR CMAKE GENERATOR CC PKG_CONFIG READELF
set -euo pipefail
build=$1 cmake=$2 generator=$3 cc=$4 pkgconfig=$5 readelf=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/qeda-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/installed" >/dev/null

# Moved after installing: nothing may refer to the prefix it was installed to.
mv "$work/installed" "$work/moved"
prefix=$work/moved
for f in lib/libqedalib.so.1 lib/libqedamachine.so.1 lib/libqedalib.so include/qedalib.h bin/qeda \
         share/man/man1/qeda.1 lib/pkgconfig/qedalib.pc lib/cmake/qedalib/qedalibConfig.cmake \
         share/doc/qeda/library.md share/doc/qeda/qeda.md share/doc/qeda/examples/CMakeLists.txt; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ ! -e "$prefix/include/qeda/protocol.h" ] || fail "the driver's protocol header is installed"

# Versioned sonames, relative runpaths.
"$readelf" -d "$prefix/lib/libqedalib.so.1" | grep -q 'SONAME.*\[libqedalib\.so\.1\]' || fail "libqedalib soname"
"$readelf" -d "$prefix/lib/libqedamachine.so.1" | grep -q 'SONAME.*\[libqedamachine\.so\.1\]' || fail "libqedamachine soname"
"$readelf" -d "$prefix/lib/libqedalib.so.1" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "libqedalib runpath"
"$readelf" -d "$prefix/bin/qeda" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib\]' || fail "qeda runpath"

# The tool runs from the moved tree without help.
env -u LD_LIBRARY_PATH "$prefix/bin/qeda" list | grep -q '^B101:0 ' || fail "the installed qeda does not list the boards"

# An outside CMake project: the installed examples.
"$cmake" -S "$prefix/share/doc/qeda/examples" -B "$work/examples" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >/dev/null
"$cmake" --build "$work/examples" >/dev/null
"$work/examples/list_boards" | grep -q 'QEDA-RK401a' || fail "the CMake-built list_boards does not list the boards"
"$work/examples/digital_io" | grep -q 'read back 0x000000A5' || fail "the CMake-built digital_io"

# The one-line pkg-config build; the library finds the machine beside it.
cd "$work"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
"$cc" "$prefix/share/doc/qeda/examples/list_boards.c" $("$pkgconfig" --cflags --libs qedalib) -o list_boards
LD_LIBRARY_PATH=$prefix/lib ./list_boards | grep -q 'QEDA-LV434' || fail "the pkg-config-built list_boards does not list the boards"
echo "install test: installed, moved, built and ran against $prefix"
