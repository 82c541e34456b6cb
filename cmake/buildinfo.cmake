# What a rebuild needs besides the commit to give the same bytes, written into both packages
# (norvale-helper.buildinfo): the inputs that change the binary, the digest and the version, and the
# Debian versions of the toolchain that built it. `dpkg-query -W` on a machine with the same versions
# installed, then the same build command, gives the same package (README, "Verify a build").
if(WIN32)
  set(_toolchain cmake make g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      mingw-w64-x86-64-dev libasio-dev wixl msitools libmsi0 libgcab-1.0-0 faketime osslsigncode)
else()
  set(_toolchain cmake make g++-12 gcc-12 libstdc++-12-dev binutils libc6-dev libasio-dev libnghttp2-dev
      libssl-dev dpkg-dev file)
endif()
set(_lines "")
foreach(_package IN LISTS _toolchain)
  execute_process(COMMAND dpkg-query -W --showformat=${_package}=\${Version}\n "${_package}"
                  OUTPUT_VARIABLE _entry ERROR_QUIET RESULT_VARIABLE _status)
  if(_status EQUAL 0 AND _entry MATCHES "=.+")
    string(APPEND _lines "${_entry}")
  endif()
endforeach()
if(WIN32 AND EXISTS "${NORVALE_NGHTTP2_SOURCE_DIR}/debian/changelog")
  file(STRINGS "${NORVALE_NGHTTP2_SOURCE_DIR}/debian/changelog" _first LIMIT_COUNT 1)
  string(REGEX MATCH "\\(([^)]+)\\)" _ "${_first}")
  string(APPEND _lines "nghttp2 (source)=${CMAKE_MATCH_1}\n")
endif()
# NORVALE_PROTECTED_CORE: "on" refuses a core that someone other than an administrator could change.
if(NORVALE_PROTECTED_CORE)
  set(_protected_core on)
else()
  set(_protected_core off)
endif()
set(NORVALE_BUILDINFO "${CMAKE_BINARY_DIR}/generated/norvale-helper.buildinfo")
file(CONFIGURE OUTPUT "${NORVALE_BUILDINFO}" @ONLY CONTENT [[
Version: @NORVALE_VERSION@
Allowed-Core-SHA256: @ALLOWED_CORE_SHA256@
Protected-Core: @_protected_core@
Source-Date-Epoch: @NORVALE_SOURCE_DATE_EPOCH@
Build-Type: @CMAKE_BUILD_TYPE@
Toolchain (Debian packages):
@_lines@]])
