# Toolchain file for the appliance's architecture: the host's compilers with
# -m32 (Debian's gcc-multilib/g++-multilib) and the i386 libraries of Debian
# multiarch (json-c, GoogleTest). Used by scripts/check-i386 and scripts/test-i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
# pkg-config finds the i386 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The appliance's updater is one static program (json-c included).
set(UPDATER_STATIC ON CACHE BOOL "Link the updater as one static program, json-c included")
# Programs of this build run under Debian's user-mode emulator, started
# explicitly (no binfmt handler: that is global kernel state).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386)
