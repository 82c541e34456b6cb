# Two builds of the same commit, in any directory and at any time, give the same bytes: the executable,
# the MSI and the .deb. What would otherwise differ, and where it is fixed:
# - time stamps: one time for everything, SOURCE_DATE_EPOCH, taken from the last commit (an exported
#   SOURCE_DATE_EPOCH wins, as everywhere else); the PE header gets none at all;
# - build paths: the compilers see absolute paths (__FILE__, debug information), mapped to fixed names;
# - static archives: no time stamps, owners or modes in their members;
# - the umask: the directories of the installed tree get fixed modes.
# The MSI's own time stamps, codes and payload are fixed where it is built (cmake/msi-steps.cmake).

find_package(Git QUIET)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT _epoch)
    # A source tree without its history: the newest thing it certainly has.
    file(TIMESTAMP "${CMAKE_SOURCE_DIR}/CMakeLists.txt" _epoch "%s" UTC)
  endif()
endif()
if(NOT _epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, got '${_epoch}'")
endif()
# Changes with every commit; the cache entry only reports it (the value is recomputed each configure).
set(NORVALE_SOURCE_DATE_EPOCH "${_epoch}" CACHE INTERNAL "")
# For whatever reads it at configure time (CMake's own string(TIMESTAMP), CPack through its config).
set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
string(TIMESTAMP NORVALE_SOURCE_DATE "%Y-%m-%d %H:%M:%S" UTC)
message(STATUS "SOURCE_DATE_EPOCH = ${_epoch} (${NORVALE_SOURCE_DATE} UTC)")
# Re-configure when the last commit changes, so that the time follows it.
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path logs/HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_head_log)
    get_filename_component(_head_log "${_head_log}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    if(EXISTS "${_head_log}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_head_log}")
    endif()
  endif()
endif()

if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  # The build directory usually lies inside the source tree, so it is mapped after it: the compilers
  # take the last option that matches. A map matches any path that starts with the same characters,
  # hence the slashes (out/windows must not catch out/windows-deps).
  add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=/usr/src/norvale-helper/"
                      "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=/usr/src/norvale-helper/build/")
endif()
if(WIN32)
  # The PE header's TimeDateStamp: zero instead of the link time.
  add_link_options(LINKER:--no-insert-timestamp)
endif()
foreach(_lang C CXX)
  # D: zero time stamps, owners and modes in the members (Debian's binutils default, stated here for any).
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
