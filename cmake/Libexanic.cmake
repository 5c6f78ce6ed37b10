# Provides the imported target mdfeed::exanic: the virtual card or an installed libexanic.
add_library(mdfeed_exanic INTERFACE)
add_library(mdfeed::exanic ALIAS mdfeed_exanic)
find_package(Threads REQUIRED)
if(MDFEED_LIBEXANIC STREQUAL "vcard")
  target_link_libraries(mdfeed_exanic INTERFACE vcard_exanic)
elseif(MDFEED_LIBEXANIC STREQUAL "system")
  # The real library ships neither CMake nor pkg-config files.
  find_path(EXANIC_INCLUDE_DIR exanic/exanic.h REQUIRED)
  find_library(EXANIC_LIBRARY NAMES libexanic.a exanic REQUIRED)
  message(STATUS "libexanic: ${EXANIC_LIBRARY} (headers in ${EXANIC_INCLUDE_DIR})")
  # SYSTEM: the card's headers are not ours; their warnings must not fail our -Werror.
  target_include_directories(mdfeed_exanic SYSTEM INTERFACE ${EXANIC_INCLUDE_DIR})
  # librt: older C libraries keep the clock and shared-memory calls there.
  target_link_libraries(mdfeed_exanic INTERFACE ${EXANIC_LIBRARY} Threads::Threads rt)
else()
  message(FATAL_ERROR "MDFEED_LIBEXANIC must be vcard or system")
endif()
