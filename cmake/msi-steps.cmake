# Script steps of the `msi` target around wixl (cmake -DSTEP=... -DCONFIG=... -P msi-steps.cmake); the
# values they share come from CONFIG, written by cmake/packaging.cmake.
#   STEP=payload  the files that go into the package: a copy of the built executable, signed when a
#                 certificate was given, and the build information, both dated SOURCE_DATE_EPOCH (the
#                 cabinet keeps each file's time);
#   STEP=finish   the package code, the MSI's signature and SHA256SUMS.
cmake_minimum_required(VERSION 3.25)
include("${CONFIG}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${status}\n${out}")
  endif()
endfunction()

# Signs IN in place; osslsigncode writes a new file and will not overwrite one.
function(sign file)
  if(NOT SIGN_ARGS)
    return()
  endif()
  file(REMOVE "${file}.signed")
  run(${SIGN_ARGS} -in "${file}" -out "${file}.signed")
  file(RENAME "${file}.signed" "${file}")
endfunction()

if(STEP STREQUAL "payload")
  get_filename_component(dir "${PAYLOAD}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${EXE}" "${PAYLOAD}")
  sign("${PAYLOAD}")
  file(COPY_FILE "${BUILDINFO}" "${dir}/norvale-helper.buildinfo")
  run(touch -d "@${EPOCH}" "${PAYLOAD}" "${dir}/norvale-helper.buildinfo")

elseif(STEP STREQUAL "finish")
  # wixl makes up a random package code (it ignores Package/@Id), so the summary information gets one
  # derived from what the package holds: the same package has the same code, and any change to its
  # database or payload gives another. The database is hashed with a fixed placeholder in the code's
  # place. msibuild -s rewrites subject, author and template too: they are passed back as wixl wrote them.
  execute_process(COMMAND "${MSIINFO}" suminfo "${MSI}" OUTPUT_VARIABLE info RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "msiinfo suminfo ${MSI} failed")
  endif()
  foreach(field Subject Author Template)
    string(REGEX MATCH "\n${field}: ([^\n]*)" _ "\n${info}")
    set(${field} "${CMAKE_MATCH_1}")
  endforeach()
  # The template (platform;languages) holds a semicolon, so it is passed quoted, not through run().
  function(set_package_code code)
    execute_process(COMMAND "${MSIBUILD}" "${MSI}" -s "${Subject}" "${Author}" "${Template}" "{${code}}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "msibuild -s on ${MSI} failed")
    endif()
  endfunction()
  set_package_code("00000000-0000-0000-0000-000000000000")
  file(SHA256 "${MSI}" database)
  file(SHA256 "${PAYLOAD}" payload)
  string(UUID package_code NAMESPACE "${NAMESPACE}" NAME "package ${VERSION} ${payload} ${database}" TYPE SHA1 UPPER)
  set_package_code("${package_code}")
  sign("${MSI}")

  # What is published, as `sha256sum -c SHA256SUMS` reads it in the directory of the MSI.
  get_filename_component(dir "${MSI}" DIRECTORY)
  set(sums "")
  foreach(artefact "${MSI}" "${PAYLOAD}")
    file(SHA256 "${artefact}" digest)
    file(RELATIVE_PATH name "${dir}" "${artefact}")
    string(APPEND sums "${digest}  ${name}\n")
  endforeach()
  file(WRITE "${dir}/SHA256SUMS" "${sums}")
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
