# Cross build for 64-bit Windows with MinGW-w64 (the posix thread model: std::thread and std::mutex),
# run under Wine. CORVANE_WINDOWS_PREFIX (cache variable or environment) is the folder of the
# cross-built libraries that scripts/windows-deps prints; find_package looks there first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT CORVANE_WINDOWS_PREFIX AND DEFINED ENV{CORVANE_WINDOWS_PREFIX})
  set(CORVANE_WINDOWS_PREFIX $ENV{CORVANE_WINDOWS_PREFIX})
endif()
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(CORVANE_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${CORVANE_WINDOWS_PREFIX})
  list(PREPEND CMAKE_PREFIX_PATH ${CORVANE_WINDOWS_PREFIX})
  # pkg-config sees only the prefix's .pc files, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${CORVANE_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  # The shipped files name no folder of the build machine (assertions carry the headers' paths).
  string(APPEND CMAKE_C_FLAGS_INIT " -ffile-prefix-map=${CORVANE_WINDOWS_PREFIX}/=")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -ffile-prefix-map=${CORVANE_WINDOWS_PREFIX}/=")
  # The cross Qt runs the build machine's moc, rcc and uic.
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static zlib and OpenSSL: the executable's folder carries no DLLs of theirs.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
