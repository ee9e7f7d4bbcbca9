# vantrel_fetch_sdist(<requirement> <file> <sha256> <out_var>)
#
# Makes the source distribution <file> of <requirement> (`name==version`)
# available in VANTREL_DOWNLOAD_DIR and sets <out_var> to its path. The
# archive is fetched with pip by name and version and trusted only once its
# SHA-256 matches the pin; a cached copy that does not match is fetched again.
# It is downloaded into a private folder and renamed once verified, so that
# build trees configured at the same time never see a partial archive.
#
# pip prepares the package's metadata on the way (it cannot download a
# source distribution without), which for some packages takes minutes.

function(vantrel_fetch_sdist requirement file sha256 out_var)
  set(archive "${VANTREL_DOWNLOAD_DIR}/${file}")
  set(${out_var} "${archive}" PARENT_SCOPE)
  if(EXISTS "${archive}")
    file(SHA256 "${archive}" hash)
    if(hash STREQUAL sha256)
      return()
    endif()
  endif()

  message(STATUS "Fetching ${requirement} into ${VANTREL_DOWNLOAD_DIR}")
  if(Python_EXECUTABLE)
    set(python "${Python_EXECUTABLE}")
  else()
    find_program(VANTREL_FETCH_PYTHON NAMES python3 python REQUIRED)
    set(python "${VANTREL_FETCH_PYTHON}")
  endif()
  string(RANDOM LENGTH 12 tag)
  set(partial "${VANTREL_DOWNLOAD_DIR}/.fetch-${tag}")
  execute_process(
    COMMAND "${python}" -m pip download --quiet --no-deps
            --no-binary :all: --dest "${partial}" "${requirement}"
    RESULT_VARIABLE code)
  set(fetched "${partial}/${file}")
  if(NOT code EQUAL 0 OR NOT EXISTS "${fetched}")
    file(REMOVE_RECURSE "${partial}")
    message(FATAL_ERROR "Could not fetch ${requirement} with pip (${python}): "
                        "put ${file} into ${VANTREL_DOWNLOAD_DIR} by hand to "
                        "build offline")
  endif()
  file(SHA256 "${fetched}" hash)
  if(NOT hash STREQUAL sha256)
    file(REMOVE_RECURSE "${partial}")
    message(FATAL_ERROR "${file} has SHA-256 ${hash}, expected ${sha256}")
  endif()
  file(RENAME "${fetched}" "${archive}")
  file(REMOVE_RECURSE "${partial}")
endfunction()
