# 32-bit ARM Linux, with the instruction set of the phones that the add-on is meant for: ARMv7, Thumb-2 and NEON.
# scripts/test-arm.sh makes the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
cmake_path(SET CMAKE_SYSROOT NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../build/deps/arm-sysroot)

foreach(language C CXX)
  set(CMAKE_${language}_COMPILER_TARGET arm-linux-gnueabihf)
  set(CMAKE_${language}_FLAGS_INIT "-march=armv7-a -mthumb -mfpu=neon")
endforeach()
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")

# Nothing of the build machine's may be found. curl and nghttp2 lie beside the sysroot.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
foreach(kind INCLUDE LIBRARY PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_${kind} ONLY)
endforeach()
