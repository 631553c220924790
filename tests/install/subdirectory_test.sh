#!/usr/bin/env bash
# subdirectory_test.sh SOURCE_DIR CMAKE GENERATOR
set -euo pipefail
source=$1 cmake=$2 generator=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/qeda-subdir.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "add_subdirectory test: $*" >&2; exit 1; }

mkdir "$work/app"
cat > "$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(outer C CXX)
add_subdirectory("$source" qeda)
add_executable(app "$source/examples/list_boards.c")
target_link_libraries(app PRIVATE qedalib::qedalib)
foreach(target qedalib::qedalib qedalib::qedamachine qeda)
  if(NOT TARGET \${target})
    message(FATAL_ERROR "no target \${target}")
  endif()
endforeach()
if(TARGET qeda_tool_test OR TARGET system_library)
  message(FATAL_ERROR "the tests are built inside another project")
endif()
CMAKE
"$cmake" -S "$work/app" -B "$work/build" -G "$generator" >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "configuring failed"; }
grep -q 'CMake Warning' "$work/log" && { cat "$work/log" >&2; fail "configuring warned"; }
echo "add_subdirectory test: configured inside $work/app"
