# Cross-builds for 64-bit Windows with Debian's mingw-w64 (POSIX threads),
# against the libraries scripts/windows-deps.sh builds into the folder it
# prints, given here as $TAMBY_WINDOWS_DEPS (scripts/windows-build.sh does).
# Programs built here run under Wine, which is also how the tests run.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMBY_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMBY_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMBY_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMBY_MINGW}-windres)

if(DEFINED ENV{TAMBY_WINDOWS_DEPS})
  set(TAMBY_WINDOWS_DEPS $ENV{TAMBY_WINDOWS_DEPS})
elseif(NOT TAMBY_WINDOWS_DEPS)
  message(FATAL_ERROR "TAMBY_WINDOWS_DEPS is not set: run scripts/windows-build.sh, "
    "or set it to the folder scripts/windows-deps.sh prints")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${TAMBY_MINGW} ${TAMBY_WINDOWS_DEPS}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# wxWidgets' own description of its static build.
set(wxWidgets_CONFIG_EXECUTABLE ${TAMBY_WINDOWS_DEPS}/prefix/bin/wx-config CACHE FILEPATH
  "wx-config of the Windows build of wxWidgets")
set(wxWidgets_USE_STATIC ON)

# Everything statically linked: the programs run without extra DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Build steps and tests run the programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
