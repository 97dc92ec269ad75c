# The HDF5 C library, as the interface target `korvalin_hdf5`.
#
# KORVALIN_HDF5_ROOT names the install prefix of a static HDF5 build (its
# include/hdf5.h and lib/libhdf5.a), such as the one scripts/hdf5.sh builds
# once and caches outside the tree; the environment variable of the same name
# seeds it, so that a wheel build picks it up as well. Empty, the system's
# HDF5 is used instead.
#
# The static library goes into every program and into the extension module
# whole; the module's version script keeps its symbols local, so that the
# module lives beside another HDF5 in the same process (h5py's).

set(KORVALIN_HDF5_ROOT "$ENV{KORVALIN_HDF5_ROOT}" CACHE PATH
  "Install prefix of a static HDF5 build to link (scripts/hdf5.sh prints one); empty for the system's")

add_library(korvalin_hdf5 INTERFACE)

if(KORVALIN_HDF5_ROOT)
  set(_korvalin_hdf5_archive ${KORVALIN_HDF5_ROOT}/lib/libhdf5.a)
  set(_korvalin_hdf5_include ${KORVALIN_HDF5_ROOT}/include)
  if(NOT EXISTS ${_korvalin_hdf5_archive} OR NOT EXISTS ${_korvalin_hdf5_include}/hdf5.h)
    message(FATAL_ERROR "KORVALIN_HDF5_ROOT=${KORVALIN_HDF5_ROOT} holds no static HDF5 build "
      "(lib/libhdf5.a and include/hdf5.h); run scripts/hdf5.sh, or set it empty for the system's HDF5")
  endif()
  add_library(korvalin_hdf5_static STATIC IMPORTED)
  # The archive was built with zlib for the deflate filter; it also calls
  # libm and, for its plugin loader, libdl.
  set_target_properties(korvalin_hdf5_static PROPERTIES
    IMPORTED_LOCATION ${_korvalin_hdf5_archive}
    INTERFACE_INCLUDE_DIRECTORIES ${_korvalin_hdf5_include}
    INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;m;${CMAKE_DL_LIBS}")
  target_link_libraries(korvalin_hdf5 INTERFACE korvalin_hdf5_static)
  # Nothing else in a process uses this copy of the library: the reader may
  # change its process-wide settings for good (its plugin path).
  target_compile_definitions(korvalin_hdf5 INTERFACE KORVALIN_HDF5_PRIVATE=1)
  set(_korvalin_hdf5_where ${_korvalin_hdf5_archive})
else()
  find_package(HDF5 REQUIRED COMPONENTS C)
  target_include_directories(korvalin_hdf5 SYSTEM INTERFACE ${HDF5_INCLUDE_DIRS})
  target_compile_definitions(korvalin_hdf5 INTERFACE ${HDF5_DEFINITIONS} KORVALIN_HDF5_PRIVATE=0)
  target_link_libraries(korvalin_hdf5 INTERFACE ${HDF5_C_LIBRARIES})
  set(_korvalin_hdf5_include ${HDF5_INCLUDE_DIRS})
  list(GET HDF5_C_LIBRARIES 0 _korvalin_hdf5_where)
endif()

# The version the headers declare, which is the one the programs link.
find_file(_korvalin_hdf5_public H5public.h PATHS ${_korvalin_hdf5_include} NO_DEFAULT_PATH NO_CACHE)
if(NOT _korvalin_hdf5_public)
  message(FATAL_ERROR "H5public.h not found in ${_korvalin_hdf5_include}")
endif()
set(KORVALIN_HDF5_VERSION "")
foreach(part MAJOR MINOR RELEASE)
  file(STRINGS ${_korvalin_hdf5_public} _line REGEX "^#define H5_VERS_${part}[ \t]+[0-9]+")
  string(REGEX REPLACE ".*[ \t]([0-9]+).*" "\\1" _number "${_line}")
  if(NOT _number MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no H5_VERS_${part} in ${_korvalin_hdf5_public}")
  endif()
  string(APPEND KORVALIN_HDF5_VERSION "${_number}.")
endforeach()
string(REGEX REPLACE "\\.$" "" KORVALIN_HDF5_VERSION "${KORVALIN_HDF5_VERSION}")
message(STATUS "HDF5 ${KORVALIN_HDF5_VERSION}: ${_korvalin_hdf5_where}")
if(KORVALIN_HDF5_VERSION VERSION_LESS 1.14)
  message(WARNING "HDF5 ${KORVALIN_HDF5_VERSION} is older than 1.14: damaged .kvd files can crash or hang "
    "this library inside its own code, and a refused file can leave its memory corrupted for a later decode "
    "in the same process (see sdk/tests/data/hdf5-library-crashes/). `bash scripts/hdf5.sh` builds "
    "1.14 once and prints its prefix; pass that as -DKORVALIN_HDF5_ROOT=<prefix>.")
endif()
