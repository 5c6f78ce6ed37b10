# Installation, the exported CMake package (find_package(mdfeed) -> mdfeed::mdfeed) and the
# pkg-config files; the Debian packages are built from these rules by debhelper
# (tools/packaging/debian, ./run package). Folders follow GNUInstallDirs:
#
#   <prefix>/<libdir>/libmdfeed.so.<version>    with its SONAME symlinks (libdir: lib, or
#                                               lib/x86_64-linux-gnu given by debhelper)
#   <prefix>/include/mdfeed/*.h                 every public header
#   <prefix>/bin/                               MDFEED_INSTALL_PROGRAMS that exist
#   <prefix>/<libdir>/cmake/mdfeed/, <libdir>/pkgconfig/mdfeed.pc
#   <prefix>/share/doc/mdfeed/                  README, docs, examples
#   <prefix>/share/man/man1/, man5/             the programs' and the configuration's pages
#   <prefix>/lib/systemd/system/                the units (MDFEED_SYSTEMD_UNITDIR)
#   <prefix>/lib/udev/rules.d/60-mdfeed-exanic.rules  the card's nodes for the group mdfeed
#   <prefix>/lib/python3/dist-packages/mdfeed/  the Python package (its Prometheus exporter)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Programs to install when they are built; a new program only needs its name here.
set(MDFEED_INSTALL_PROGRAMS mdrecorder mdpublisher shm_reader mdtop mdarchive exanic-sim
  CACHE STRING "Programs installed when their targets exist")
# Build folders configured before mdarchive existed keep the old list in their cache.
if(NOT "mdarchive" IN_LIST MDFEED_INSTALL_PROGRAMS)
  list(APPEND MDFEED_INSTALL_PROGRAMS mdarchive)
endif()

set_target_properties(mdfeed PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
# The build tree's include folder must not leak into the exported target.
set_property(TARGET mdfeed PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)

install(TARGETS mdfeed EXPORT mdfeedTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/mdfeed/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mdfeed COMPONENT runtime
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
# The subscriber library of remote feeds: mdfeed::subscriber, pkg-config mdfeed-subscriber.
install(TARGETS mdfeed_subscriber EXPORT mdfeedTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Installed programs find libmdfeed beside them, wherever the tree is unpacked.
set(mdfeed_program_rpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
# mdfeed_installable builds just what an installation holds (./run package).
add_custom_target(mdfeed_installable)
add_dependencies(mdfeed_installable mdfeed mdfeed_subscriber)
# The fan-out's programs always go with the package (not in the cached list above, which
# build folders made before them keep).
set(mdfeed_fanout_programs mdfanout mdsub)
foreach(program IN LISTS MDFEED_INSTALL_PROGRAMS mdfeed_fanout_programs)
  if(TARGET ${program})
    add_dependencies(mdfeed_installable ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${mdfeed_program_rpath}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

install(EXPORT mdfeedTargets NAMESPACE mdfeed::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mdfeed COMPONENT runtime)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mdfeedConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/mdfeedConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mdfeed)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/mdfeedConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mdfeedConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/mdfeedConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mdfeed COMPONENT runtime)

# Relocatable by default (the prefix found from the file's own folder), so that an installed
# tree may be moved; a system installation (the Debian packages) names its prefix instead,
# which lets pkg-config leave out the system's own -L and -I.
option(MDFEED_PC_RELOCATABLE "pkg-config files find their prefix from their own folder" ON)
if(MDFEED_PC_RELOCATABLE)
  file(RELATIVE_PATH MDFEED_PC_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" MDFEED_PC_PREFIX "${MDFEED_PC_PREFIX}")
  set(MDFEED_PC_PREFIX "\${pcfiledir}/${MDFEED_PC_PREFIX}")
else()
  set(MDFEED_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/mdfeed.pc.in ${CMAKE_CURRENT_BINARY_DIR}/mdfeed.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mdfeed.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)
configure_file(${CMAKE_CURRENT_LIST_DIR}/mdfeed-subscriber.pc.in ${CMAKE_CURRENT_BINARY_DIR}/mdfeed-subscriber.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mdfeed-subscriber.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)

# Documentation, examples and manual pages.
set(mdfeed_docdir ${CMAKE_INSTALL_DATADIR}/doc/mdfeed)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${mdfeed_docdir} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${mdfeed_docdir} COMPONENT runtime
  FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${mdfeed_docdir}/examples COMPONENT runtime
  FILES_MATCHING PATTERN "*.ini" PATTERN "*.c" PATTERN "*.py" PATTERN "*.md")
# The services on the simulator (exanic-sim@.service) and their example configuration.
install(FILES ${PROJECT_SOURCE_DIR}/tools/packaging/examples/sim-service.ini
  DESTINATION ${mdfeed_docdir}/examples COMPONENT runtime)
file(GLOB mdfeed_man_pages ${PROJECT_SOURCE_DIR}/docs/man/*.1)
# exanic-sim's page goes with exanic-sim, which only a virtual-card build makes.
if(NOT TARGET exanic-sim)
  list(FILTER mdfeed_man_pages EXCLUDE REGEX "/exanic-sim\\.1$")
endif()
install(FILES ${mdfeed_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
file(GLOB mdfeed_man5_pages ${PROJECT_SOURCE_DIR}/docs/man/*.5)
install(FILES ${mdfeed_man5_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT runtime)

# Units and udev rules: under the prefix by default; a system installation names the folders
# its systemd and udev read (an absolute path).
set(MDFEED_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH "Folder of the systemd units")
set(MDFEED_UDEV_RULESDIR "lib/udev/rules.d" CACHE PATH "Folder of the udev rules")

# One mdpublisher per configuration: systemctl start mdpublisher@NAME reads /etc/mdfeed/NAME.ini.
set(MDFEED_SYSTEMD_BINDIR "/usr/bin" CACHE PATH "Folder of mdpublisher named in the systemd unit")
configure_file(${PROJECT_SOURCE_DIR}/tools/packaging/mdpublisher@.service.in
  ${CMAKE_CURRENT_BINARY_DIR}/mdpublisher@.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mdpublisher@.service
  DESTINATION ${MDFEED_SYSTEMD_UNITDIR} COMPONENT runtime)
# The card's device nodes for the services' group mdfeed (made by the package's postinst).
install(FILES ${PROJECT_SOURCE_DIR}/tools/packaging/udev/60-mdfeed-exanic.rules
  DESTINATION ${MDFEED_UDEV_RULESDIR} COMPONENT runtime)
# One fan-out per configuration: systemctl start mdfanout@NAME reads [fanout] of /etc/mdfeed/NAME.ini.
configure_file(${PROJECT_SOURCE_DIR}/tools/packaging/mdfanout@.service.in
  ${CMAKE_CURRENT_BINARY_DIR}/mdfanout@.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mdfanout@.service
  DESTINATION ${MDFEED_SYSTEMD_UNITDIR} COMPONENT runtime)

# The Python package where Debian's python3 finds it (a /usr prefix), so that the exporter's
# unit runs "python3 -m mdfeed exporter"; the example alert rules beside the documentation.
set(MDFEED_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE PATH
  "Folder of the Python package mdfeed, relative to the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/mdfeed DESTINATION ${MDFEED_PYTHON_INSTALL_DIR} COMPONENT runtime
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/tools/packaging/prometheus/mdfeed-alerts.yml
  ${PROJECT_SOURCE_DIR}/tools/packaging/prometheus/mdfeed-services-alerts.yml
  DESTINATION ${mdfeed_docdir}/prometheus COMPONENT runtime)
# The ClickHouse server settings docs/history.md recommends for the tick archive.
install(FILES ${PROJECT_SOURCE_DIR}/tools/packaging/clickhouse/mdfeed-compression.xml
  DESTINATION ${mdfeed_docdir}/clickhouse COMPONENT runtime)
# One exporter per configuration: systemctl start mdfeed-exporter@NAME serves the publisher
# of /etc/mdfeed/NAME.ini to Prometheus.
set(MDFEED_SYSTEMD_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python 3 named in the exporter's systemd unit")
configure_file(${PROJECT_SOURCE_DIR}/tools/packaging/mdfeed-exporter@.service.in
  ${CMAKE_CURRENT_BINARY_DIR}/mdfeed-exporter@.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mdfeed-exporter@.service
  DESTINATION ${MDFEED_SYSTEMD_UNITDIR} COMPONENT runtime)

# One archiver per configuration: systemctl start mdarchive@NAME writes the updates of the
# publisher of /etc/mdfeed/NAME.ini into ClickHouse.
configure_file(${PROJECT_SOURCE_DIR}/tools/packaging/mdarchive@.service.in
  ${CMAKE_CURRENT_BINARY_DIR}/mdarchive@.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mdarchive@.service
  DESTINATION ${MDFEED_SYSTEMD_UNITDIR} COMPONENT runtime)

# The simulator as a service, for trying the units without a card (virtual-card builds).
if(TARGET exanic-sim)
  configure_file(${PROJECT_SOURCE_DIR}/tools/packaging/exanic-sim@.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/exanic-sim@.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/exanic-sim@.service
    DESTINATION ${MDFEED_SYSTEMD_UNITDIR} COMPONENT runtime)
endif()
