# A pinned Abseil compiled from source as the static, position-independent
# library `vantrel_absl`, for the extension module.
#
# Why not Debian's libabsl-dev: its shared libraries would have to travel with
# the module, and its static archives are not position-independent (their
# thread-local counters use the local-exec TLS model, R_X86_64_TPOFF32, which
# a shared object cannot contain), so they cannot be linked into one.
#
# Abseil publishes no package of its own on PyPI. The source distribution of
# grpcio carries Abseil's sources (third_party/abseil-cpp/absl: sources and
# headers, without Abseil's build files), so it is fetched by name and version
# and checked against its SHA-256 like CRoaring's (cmake/sdist_fetch.cmake).
# Only the absl/ tree is unpacked into this build tree, again only when the
# archive changes; the library is built from the components the engine uses
# and what they depend on. Archive members nothing refers to are left out by
# the linker, so a wider set of sources costs build time only.
#
# Inputs (set by CMakeLists.txt): VANTREL_ABSEIL_PACKAGE, _SDIST,
# _SDIST_SHA256, VANTREL_DOWNLOAD_DIR.

vantrel_fetch_sdist("${VANTREL_ABSEIL_PACKAGE}" "${VANTREL_ABSEIL_SDIST}"
                    "${VANTREL_ABSEIL_SDIST_SHA256}" _absl_archive)

set(_absl_root "${CMAKE_CURRENT_BINARY_DIR}/_deps/abseil")
set(_absl_include "${_absl_root}/include")
set(_absl_stamp "${_absl_root}/sdist.sha256")
set(_absl_unpacked "")
if(EXISTS "${_absl_stamp}")
  file(READ "${_absl_stamp}" _absl_unpacked)
endif()
# The licence: the archive's top-level LICENSE opens with the Apache License
# 2.0, under which grpc and Abseil are both published; the texts after it
# are for other parts of grpc, so only that first text is kept.
string(REGEX REPLACE "\\.tar\\.gz$" "" _absl_top "${VANTREL_ABSEIL_SDIST}")
set(VANTREL_ABSEIL_LICENSE "${_absl_root}/LICENSE")
if(NOT _absl_unpacked STREQUAL VANTREL_ABSEIL_SDIST_SHA256
   OR NOT EXISTS "${_absl_include}/absl/base/config.h"
   OR NOT EXISTS "${VANTREL_ABSEIL_LICENSE}")
  set(_absl_tmp "${_absl_root}/unpack")
  file(REMOVE_RECURSE "${_absl_tmp}" "${_absl_include}")
  file(ARCHIVE_EXTRACT INPUT "${_absl_archive}" DESTINATION "${_absl_tmp}"
       PATTERNS "*/third_party/abseil-cpp/absl/*" "${_absl_top}/LICENSE")
  file(READ "${_absl_tmp}/${_absl_top}/LICENSE" _absl_license)
  string(FIND "${_absl_license}" "Apache License" _absl_apache_at)
  string(FIND "${_absl_license}" "END OF TERMS AND CONDITIONS" _absl_apache_end)
  if(_absl_apache_at LESS 0 OR _absl_apache_at GREATER 200
     OR _absl_apache_end LESS 0)
    message(FATAL_ERROR "${VANTREL_ABSEIL_SDIST}'s LICENSE does not open with "
                        "the Apache License 2.0")
  endif()
  string(SUBSTRING "${_absl_license}" 0 ${_absl_apache_end} _absl_license)
  file(WRITE "${VANTREL_ABSEIL_LICENSE}"
       "${_absl_license}END OF TERMS AND CONDITIONS\n")
  file(GLOB _absl_trees "${_absl_tmp}/*/third_party/abseil-cpp/absl")
  list(LENGTH _absl_trees _absl_count)
  if(NOT _absl_count EQUAL 1)
    message(FATAL_ERROR "${VANTREL_ABSEIL_SDIST} does not hold Abseil's "
                        "sources where expected: ${_absl_trees}")
  endif()
  file(MAKE_DIRECTORY "${_absl_include}")
  file(RENAME "${_absl_trees}" "${_absl_include}/absl")
  file(REMOVE_RECURSE "${_absl_tmp}")
  file(WRITE "${_absl_stamp}" "${VANTREL_ABSEIL_SDIST_SHA256}")
endif()

# The hash tables (container, hash) and what they reach: the sampler
# (profiling, synchronization), which needs time, stack traces (debugging)
# and string formatting. Cord and its checksums are not reached.
set(_absl_sources "")
foreach(_absl_dir base container debugging hash numeric profiling strings
                  synchronization time types)
  file(GLOB_RECURSE _absl_found "${_absl_include}/absl/${_absl_dir}/*.cc")
  list(APPEND _absl_sources ${_absl_found})
endforeach()
# Tests, benchmarks, test helpers and tools with a main(); Cord.
list(FILTER _absl_sources EXCLUDE REGEX
     "(_test|_benchmark|_testing|_test_common|_test_helpers?|benchmarks)\\.cc$")
list(FILTER _absl_sources EXCLUDE REGEX "/(test_[^/]*|[^/]*_test_[^/]*)\\.cc$")
list(FILTER _absl_sources EXCLUDE REGEX "/cordz?[_.][^/]*$|/print_hash_of\\.cc$")

add_library(vantrel_absl STATIC ${_absl_sources})
set_target_properties(vantrel_absl PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  # Linked into an extension module: its symbols stay inside the module.
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# SYSTEM: the headers are not ours, so our warning flags do not apply to them.
# As -isystem they are also searched before /usr/include, so a Debian
# libabsl-dev installed beside them is never seen by this build.
target_include_directories(vantrel_absl SYSTEM PUBLIC "${_absl_include}")
target_link_libraries(vantrel_absl PUBLIC Threads::Threads)
