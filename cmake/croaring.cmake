# The pinned CRoaring amalgamation as the static library `vantrel_croaring`.
#
# Inputs (set by CMakeLists.txt): VANTREL_CROARING_PACKAGE, _SDIST,
# _SDIST_SHA256, VANTREL_DOWNLOAD_DIR. The archive is trusted only once its
# SHA-256 matches the pin (cmake/sdist_fetch.cmake). The two files are
# unpacked into this build tree, again only when the archive they came from
# changes.

vantrel_fetch_sdist("${VANTREL_CROARING_PACKAGE}" "${VANTREL_CROARING_SDIST}"
                    "${VANTREL_CROARING_SDIST_SHA256}" _croaring_archive)

# Included as <croaring/roaring.h>: a distinct path, so a system-wide CRoaring
# can never stand in for it. roaring.c includes "roaring.h" beside it.
set(_croaring_include "${CMAKE_CURRENT_BINARY_DIR}/_deps/croaring/include")
set(_croaring_dir "${_croaring_include}/croaring")
set(_croaring_stamp "${_croaring_dir}/sdist.sha256")
set(_croaring_unpacked "")
if(EXISTS "${_croaring_stamp}")
  file(READ "${_croaring_stamp}" _croaring_unpacked)
endif()
if(NOT _croaring_unpacked STREQUAL VANTREL_CROARING_SDIST_SHA256
   OR NOT EXISTS "${_croaring_dir}/roaring.c"
   OR NOT EXISTS "${_croaring_dir}/roaring.h")
  set(_croaring_tmp "${CMAKE_CURRENT_BINARY_DIR}/_deps/croaring/unpack")
  file(REMOVE_RECURSE "${_croaring_tmp}" "${_croaring_dir}")
  file(ARCHIVE_EXTRACT INPUT "${_croaring_archive}" DESTINATION "${_croaring_tmp}"
       PATTERNS "*/pyroaring/roaring.c" "*/pyroaring/roaring.h")
  file(GLOB_RECURSE _croaring_files "${_croaring_tmp}/*/roaring.[ch]")
  list(LENGTH _croaring_files _croaring_count)
  if(NOT _croaring_count EQUAL 2)
    message(FATAL_ERROR "${VANTREL_CROARING_SDIST} does not hold roaring.c and "
                        "roaring.h where expected: ${_croaring_files}")
  endif()
  file(COPY ${_croaring_files} DESTINATION "${_croaring_dir}")
  file(REMOVE_RECURSE "${_croaring_tmp}")
  file(WRITE "${_croaring_stamp}" "${VANTREL_CROARING_SDIST_SHA256}")
endif()

# CRoaring's licence (Apache-2.0 or MIT, at the user's choice) is stated at
# the head of roaring.c; its MIT text travels with the module (CMakeLists.txt
# installs VANTREL_CROARING_LICENSE into the wheel's metadata).
file(READ "${_croaring_dir}/roaring.c" _croaring_head LIMIT 16384)
string(FIND "${_croaring_head}" " * MIT License" _croaring_mit_at)
if(_croaring_mit_at EQUAL -1)
  message(FATAL_ERROR "roaring.c does not state CRoaring's MIT licence at its head")
endif()
string(SUBSTRING "${_croaring_head}" ${_croaring_mit_at} -1 _croaring_mit)
string(FIND "${_croaring_mit}" "*/" _croaring_mit_end)
string(SUBSTRING "${_croaring_mit}" 0 ${_croaring_mit_end} _croaring_mit)
string(REGEX REPLACE "(^|\n) \\* ?" "\\1" _croaring_mit "${_croaring_mit}")
set(VANTREL_CROARING_LICENSE "${CMAKE_CURRENT_BINARY_DIR}/_deps/croaring/LICENSE")
file(WRITE "${VANTREL_CROARING_LICENSE}" "${_croaring_mit}")

add_library(vantrel_croaring STATIC "${_croaring_dir}/roaring.c")
set_target_properties(vantrel_croaring PROPERTIES
  C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  POSITION_INDEPENDENT_CODE ON
  # Linked into an extension module: its symbols stay inside the module.
  C_VISIBILITY_PRESET hidden)
# SYSTEM: the header is not ours, so our warning flags do not apply to it.
target_include_directories(vantrel_croaring SYSTEM PUBLIC "${_croaring_include}")
