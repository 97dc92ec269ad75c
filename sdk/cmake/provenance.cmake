# Provenance of the build: the SDK version, the source commit id and the
# commit time, compiled into the library and stamped into every file it makes.
#
# This file has two roles:
#  - included from sdk/CMakeLists.txt, it defines the target
#    `korvalin_provenance`, which runs this same file as a script at every
#    build, so that a rebuild after a new commit picks the new commit up;
#  - run with `cmake -P`, it asks git for the commit and (re)writes the
#    generated header, touching it only when its content changes, so that
#    nothing recompiles when the commit is the same.
#
# A source tree that is not a git checkout of its own (a tarball, a copy
# inside another repository) or a failing git gets a fixed fallback: the
# commit id of 40 zeros and the commit time 1970-01-01T00:00:00Z.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_package(Git QUIET)
  set(KORVALIN_PROVENANCE_HEADER ${CMAKE_CURRENT_BINARY_DIR}/generated/korvalin_provenance.inc)
  set(_korvalin_git "")
  if(GIT_FOUND)
    set(_korvalin_git "${GIT_EXECUTABLE}")
  endif()
  add_custom_target(korvalin_provenance
    COMMAND ${CMAKE_COMMAND}
      "-DKORVALIN_VERSION=${PROJECT_VERSION}"
      "-DKORVALIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "-DKORVALIN_GIT=${_korvalin_git}"
      "-DKORVALIN_OUTPUT=${KORVALIN_PROVENANCE_HEADER}"
      -P ${CMAKE_CURRENT_LIST_FILE}
    BYPRODUCTS ${KORVALIN_PROVENANCE_HEADER}
    COMMENT "Checking the build provenance"
    VERBATIM)
  unset(_korvalin_git)
  return()
endif()

# ---- script mode --------------------------------------------------------

set(_commit "0000000000000000000000000000000000000000")
set(_time "1970-01-01T00:00:00Z")

if(NOT KORVALIN_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "provenance: the project version \"${KORVALIN_VERSION}\" is not a dotted number")
endif()

if(KORVALIN_GIT AND KORVALIN_SOURCE_DIR)
  # Only a checkout whose top level is the source tree itself counts: a copy
  # of the sources inside some other repository must not borrow its commit.
  execute_process(
    COMMAND "${KORVALIN_GIT}" -C "${KORVALIN_SOURCE_DIR}" rev-parse --show-toplevel
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_own_checkout FALSE)
  if(_rc EQUAL 0)
    get_filename_component(_top_real "${_top}" REALPATH)
    get_filename_component(_src_real "${KORVALIN_SOURCE_DIR}" REALPATH)
    if(_top_real STREQUAL _src_real)
      set(_own_checkout TRUE)
    endif()
  endif()

  if(_own_checkout)
    # The commit id and its committer time as seconds since 1970, read in
    # one call so that both describe the same commit.
    execute_process(
      COMMAND "${KORVALIN_GIT}" -C "${KORVALIN_SOURCE_DIR}" log -1 --no-show-signature "--format=%H %ct" HEAD
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0 AND _out MATCHES "^([0-9a-f]+) ([0-9]+)$")
      set(_id "${CMAKE_MATCH_1}")
      set(_seconds "${CMAKE_MATCH_2}")
      string(LENGTH "${_id}" _id_len)
      if(_id_len EQUAL 40)
        # string(TIMESTAMP) formats SOURCE_DATE_EPOCH instead of the current
        # time when it is set: the one portable way to turn the commit's
        # seconds into UTC calendar text inside CMake.
        set(ENV{SOURCE_DATE_EPOCH} "${_seconds}")
        string(TIMESTAMP _formatted "%Y-%m-%dT%H:%M:%SZ" UTC)
        if(_formatted MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$")
          set(_commit "${_id}")
          set(_time "${_formatted}")
        endif()
      endif()
    endif()
  endif()
endif()

set(_content "// Generated at build time by sdk/cmake/provenance.cmake; do not edit.
#define KORVALIN_SDK_VERSION_TEXT \"${KORVALIN_VERSION}\"
#define KORVALIN_SDK_GIT_COMMIT_TEXT \"${_commit}\"
#define KORVALIN_SDK_COMMIT_TIME_TEXT \"${_time}\"
")

set(_old "")
if(EXISTS "${KORVALIN_OUTPUT}")
  file(READ "${KORVALIN_OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _content)
  file(WRITE "${KORVALIN_OUTPUT}" "${_content}")
endif()
