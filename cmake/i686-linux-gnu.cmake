# Toolchain for the 32-bit x86 build (vestwebd32): Debian's i686 cross
# compiler with the i386 multiarch libraries (scripts/deps32 installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# Programs come from the building machine, libraries and headers from the
# i386 multiarch directories that the cross compiler searches.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Where the kernel does not run 32-bit programs, tests and test discovery run
# them under the user-mode emulator.
execute_process(COMMAND /lib/ld-linux.so.2 --version RESULT_VARIABLE vx_native32
                OUTPUT_QUIET ERROR_QUIET)
if(NOT vx_native32 EQUAL 0)
  find_program(VX_QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_QEMU_I386})
endif()
