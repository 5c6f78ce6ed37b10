# The Debian package (./run package, or cpack -G DEB in the build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mdfeed)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mdfeed developers")
set(CPACK_PACKAGE_CONTACT "mdfeed developers <mdfeed@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python package and its exporter (python3 -m mdfeed, mdfeed-exporter@NAME); adduser
# for the services' user mdfeed (postinst); the libraries' dependencies are added by
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, python3, python3-numpy, python3-prometheus-client")
if(MDFEED_LIBEXANIC STREQUAL "vcard")
  set(mdfeed_card_text "Built against the virtual card (no ExaNIC needed): it runs with exanic-sim only.")
else()
  set(mdfeed_card_text "Built against the ExaNIC library (libexanic, linked in).")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SHFE/INE market-data feed handler for ExaNIC cards")
# The body under the summary line; CPack indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The handler applies the FPGA-decoded incremental data of both Shanghai futures
exchanges to a table of 20480 instruments with five-level books. It ships the
library libmdfeed (vela_recv, set_update_md_callback, mdfeed_get_update_stamps)
with its headers, CMake and pkg-config files, the CSV recorder mdrecorder, the
shared-memory publisher mdpublisher with a systemd unit (mdpublisher@NAME reads
/etc/mdfeed/NAME.ini), the reader shm_reader, and the Python package mdfeed with
a Prometheus exporter of the publisher's state, counters and latency (unit
mdfeed-exporter@NAME; example alert rules in /usr/share/doc/mdfeed/prometheus), and mdarchive, which archives every
update into ClickHouse (unit mdarchive@NAME; queries in
/usr/share/doc/mdfeed/history.md). The services run as the system user mdfeed,
which the package creates; readers join the group mdfeed.
${mdfeed_card_text}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/tools/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/tools/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
