# Install-time step: writes the systemd units with the paths of this installation. Runs with
# the CMAKE_INSTALL_PREFIX of the install (a package build installs with prefix /usr), so the
# paths the units name are those the programs land at.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
set(BIN_DIR "${_prefix}/bin")
if(_prefix STREQUAL "/usr")
  set(_etc "/etc")
  set(_var "/var")
else()
  set(_etc "${_prefix}/etc")
  set(_var "${_prefix}/var")
endif()
set(STATE_DIR "${_var}/lib/corvane-server")
set(CONF_FILE "${_etc}/corvane/server.conf")
set(_dest "$ENV{DESTDIR}${_prefix}/lib/systemd")
configure_file("${CORVANE_PACKAGING_DIR}/corvane-server.service.in"
               "${_dest}/system/corvane-server.service" @ONLY)
configure_file("${CORVANE_PACKAGING_DIR}/corvanectl-user.service.in"
               "${_dest}/user/corvanectl.service" @ONLY)
message(STATUS "Installing: ${_dest}/system/corvane-server.service")
message(STATUS "Installing: ${_dest}/user/corvanectl.service")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_dest}/system/corvane-server.service"
     "${_dest}/user/corvanectl.service")
# The server's configuration is a conffile: left alone when present.
set(_conf "$ENV{DESTDIR}${CONF_FILE}")
if(NOT EXISTS "${_conf}")
  # file(INSTALL) puts DESTDIR in front by itself.
  file(INSTALL "${CORVANE_PACKAGING_DIR}/server.conf" DESTINATION "${_etc}/corvane"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
