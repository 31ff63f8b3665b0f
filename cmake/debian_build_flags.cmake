# The compiler and linker flags a Debian package is built with, as
# dpkg-buildflags gives them with every hardening feature (stack protector,
# fortified functions, read-only relocations, immediate binding; PIE is the
# compiler's default). Used for the packaged build (preset "package").
#
# dpkg-buildflags maps the directory it runs in to "." in debug information
# and __FILE__; the build tree is mapped as well, so that two builds of the
# same sources in other folders produce the same bytes.
option(TAMBY_DEBIAN_BUILD_FLAGS "Build with the flags of dpkg-buildflags (hardening: +all)" OFF)
if(NOT TAMBY_DEBIAN_BUILD_FLAGS)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(_var CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS} --get ${_var}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(_deb_${_var} UNIX_COMMAND "${_flags}")
endforeach()
string(JOIN " " _compile ${_deb_CPPFLAGS} ${_deb_CXXFLAGS})
string(JOIN " " _link ${_deb_LDFLAGS})
message(STATUS "Debian build flags: ${_compile}; linker: ${_link}")

add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX,ASM>:${_deb_CPPFLAGS}>"
  "$<$<COMPILE_LANGUAGE:C,ASM>:${_deb_CFLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${_deb_CXXFLAGS}>"
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
add_link_options(${_deb_LDFLAGS})

# The compiler is given absolute paths, which the maps above shorten: a
# compiler cache with a base directory would pass paths relative to the build
# tree instead, and __FILE__ would depend on the cache's setting.
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR= ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()
