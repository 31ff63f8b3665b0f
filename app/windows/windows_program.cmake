# tamby-update.exe: the window on Windows. The maker's driver and the
# system's power broadcasts are the system's own; the OS image, the icon group
# and the manifest are module resources from the .rc file.

set(_rc_dir ${CMAKE_CURRENT_BINARY_DIR}/windows)
set(TAMBY_RC_ICON ${PROJECT_SOURCE_DIR}/packaging/icons/tamby-update.ico)
set(TAMBY_RC_OS_IMAGE ${TAMBY_OS_IMAGE_FILE})
set(TAMBY_RC_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/windows/tamby-update.exe.manifest)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/windows/tamby-update.rc.in ${_rc_dir}/tamby-update.rc
  @ONLY)

add_executable(tamby-update WIN32 windows/windows_main.cpp run_program.cpp
  ${_rc_dir}/tamby-update.rc)
target_link_libraries(tamby-update PRIVATE tamby_app $<LINK_ONLY:tamby_cli>)
set_source_files_properties(${_rc_dir}/tamby-update.rc PROPERTIES
  OBJECT_DEPENDS "${TAMBY_RC_ICON};${TAMBY_RC_OS_IMAGE};${TAMBY_RC_MANIFEST}")
add_dependencies(tamby-update tamby_os_image)
