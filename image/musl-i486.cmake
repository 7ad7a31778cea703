# CMake toolchain for the 486 path's programs: the machine's g++ for i486 (-m32
# -march=i486), its own C++ headers, musl's C headers and static library in place of
# glibc's, and nothing of the C++ library's compiled runtime. image/build-486.sh builds
# musl and passes its prefix as TXB_MUSL_PREFIX; it holds
#   include/            musl's headers
#   kernel-include/     the kernel's uapi headers (linux/, asm/, asm-generic/)
#   lib/                libc.a, crt1.o, crti.o, crtn.o, and libmusl-compat.a
#                       (image/musl-compat/musl-compat.c)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i486)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

if(NOT TXB_MUSL_PREFIX)
  set(TXB_MUSL_PREFIX "$ENV{TXB_MUSL_PREFIX}")
endif()
if(NOT TXB_MUSL_PREFIX)
  message(FATAL_ERROR "musl-i486.cmake: set TXB_MUSL_PREFIX to musl's prefix (image/build-486.sh does)")
endif()
# The compiler checks run in projects of their own, which see it too.
set(ENV{TXB_MUSL_PREFIX} "${TXB_MUSL_PREFIX}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TXB_MUSL_PREFIX)

set(musl ${TXB_MUSL_PREFIX})
set(compat ${CMAKE_CURRENT_LIST_DIR}/musl-compat)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" gcc_major "${gcc_major}")
execute_process(COMMAND g++ -m32 -print-libgcc-file-name OUTPUT_VARIABLE libgcc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_lib "${libgcc}" DIRECTORY)  # .../gcc/x86_64-linux-gnu/12/32
get_filename_component(gcc_lib "${gcc_lib}" DIRECTORY)
execute_process(COMMAND g++ -dumpmachine OUTPUT_VARIABLE host_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)

# The search order g++ -m32 has by itself, with musl's headers and the kernel's where
# /usr/include was.
set(cxx_include /usr/include/c++/${gcc_major})
set(include_flags
  "-nostdinc"
  "-isystem ${cxx_include}"
  "-isystem /usr/include/${host_triplet}/c++/${gcc_major}/32"
  "-isystem ${cxx_include}/backward"
  "-isystem ${gcc_lib}/include"
  "-isystem ${musl}/include"
  "-isystem ${musl}/kernel-include"
  "-include ${compat}/musl-compat.h")
string(JOIN " " include_flags ${include_flags})

set(CMAKE_C_FLAGS_INIT "-m32 -march=i486 -nostdinc -isystem ${gcc_lib}/include -isystem ${musl}/include -isystem ${musl}/kernel-include")
set(CMAKE_CXX_FLAGS_INIT "-m32 -march=i486 ${include_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static -nostdlib")

# musl's start files around the objects, then the shims, musl and libgcc (for its 64-bit
# division helpers) as one group.
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${musl}/lib/crt1.o ${musl}/lib/crti.o <OBJECTS> -o <TARGET> -L${musl}/lib <LINK_LIBRARIES> -Wl,--start-group ${musl}/lib/libmusl-compat.a ${musl}/lib/libc.a ${libgcc} -Wl,--end-group ${musl}/lib/crtn.o")
set(CMAKE_C_LINK_EXECUTABLE
  "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> ${musl}/lib/crt1.o ${musl}/lib/crti.o <OBJECTS> -o <TARGET> -L${musl}/lib <LINK_LIBRARIES> -Wl,--start-group ${musl}/lib/libmusl-compat.a ${musl}/lib/libc.a ${libgcc} -Wl,--end-group ${musl}/lib/crtn.o")

set(CMAKE_FIND_ROOT_PATH ${musl})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
