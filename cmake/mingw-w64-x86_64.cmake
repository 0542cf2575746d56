# Cross toolchain: Debian's MinGW-w64 (posix threads); targets run under Wine. The libraries
# it links come from scripts/windows-deps, under build/windows-deps/sysroot unless
# LM_WIN_SYSROOT names another folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)

if(DEFINED ENV{LM_WIN_SYSROOT})
  set(LM_WIN_SYSROOT $ENV{LM_WIN_SYSROOT})
else()
  get_filename_component(LM_WIN_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/sysroot ABSOLUTE)
endif()
set(ENV{LM_WIN_SYSROOT} ${LM_WIN_SYSROOT})  # read by the package stand-ins below

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX} ${LM_WIN_SYSROOT}/openssl ${LM_WIN_SYSROOT}/gtest ${LM_WIN_SYSROOT}/boost)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's package files for these point at Linux headers and libraries: stand-ins instead.
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/windows-shims/Boost CACHE PATH "")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/windows-shims/nlohmann_json CACHE PATH "")
set(spdlog_DIR ${CMAKE_CURRENT_LIST_DIR}/windows-shims/spdlog CACHE PATH "")
set(GTest_DIR ${LM_WIN_SYSROOT}/gtest/lib/cmake/GTest CACHE PATH "")
set(OPENSSL_ROOT_DIR ${LM_WIN_SYSROOT}/openssl CACHE PATH "")
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
