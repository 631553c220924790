# The 32-bit (i386) build on an x86-64 Debian host: the same compiler with
# -m32 and the multilib runtime (g++-multilib). Use it in a build directory
# of its own:
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
# The host runs what the build makes, so this is not a cross build.
# Libraries are looked up in the i386 multiarch directories only, so no
# 64-bit archive is picked up by mistake; GoogleTest is built from the
# sources libgtest-dev ships (see the top-level CMakeLists.txt).
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 arithmetic, as 32-bit Windows compilers use by default: the x87
# unit's wider intermediates would give other roundings than the 64-bit
# build's.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_SYSTEM_LIBRARY_PATH /usr/lib/i386-linux-gnu /usr/lib32 /lib32)
set(FIND_LIBRARY_USE_LIB32_PATHS TRUE)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS FALSE)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB32_PATHS TRUE)
set(QEDA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built with the project")
