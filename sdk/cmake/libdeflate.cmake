# libdeflate, as the interface target `korvalin_libdeflate`: the chunks'
# zlib streams are made and undone with it, whole buffer at a time.
#
# pkg-config finds it; its static archive is linked when there is one, so
# that the extension module carries its own copy (the module's version
# script keeps its symbols local) and a wheel needs no libdeflate on the
# machine it is installed on.

find_package(PkgConfig REQUIRED)
pkg_check_modules(libdeflate REQUIRED IMPORTED_TARGET libdeflate)

add_library(korvalin_libdeflate INTERFACE)
pkg_get_variable(_korvalin_libdeflate_libdir libdeflate libdir)
# Debian's libdeflate.pc names /usr/lib, where the multiarch archive is not:
# the linker's own search path is looked through after it.
find_library(KORVALIN_LIBDEFLATE_ARCHIVE NAMES libdeflate.a
  HINTS ${libdeflate_LIBRARY_DIRS} ${_korvalin_libdeflate_libdir})
if(KORVALIN_LIBDEFLATE_ARCHIVE)
  add_library(korvalin_libdeflate_static STATIC IMPORTED)
  set_target_properties(korvalin_libdeflate_static PROPERTIES
    IMPORTED_LOCATION ${KORVALIN_LIBDEFLATE_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${libdeflate_INCLUDE_DIRS}")
  target_link_libraries(korvalin_libdeflate INTERFACE korvalin_libdeflate_static)
  message(STATUS "libdeflate ${libdeflate_VERSION}: ${KORVALIN_LIBDEFLATE_ARCHIVE}")
else()
  target_link_libraries(korvalin_libdeflate INTERFACE PkgConfig::libdeflate)
  message(STATUS "libdeflate ${libdeflate_VERSION}: shared (no static archive found)")
endif()
