# Packages of the service: an MSI for Windows (target `msi` of the windows preset, built with wixl) and a
# .deb for Linux (CPack's DEB generator: `cpack -G DEB`, or the targets `deb` / `package`). The service
# neither installs nor configures itself; these are how it gets onto a machine.

# A build made only to test upgrades may claim another version (-DNORVALE_VERSION=0.1.1); every other
# build has the project's.
if(NOT NORVALE_VERSION)
  set(NORVALE_VERSION "${PROJECT_VERSION}")
endif()
# Windows Installer keeps major.minor.build with major and minor below 256 and build below 65536, and
# ignores a fourth field when it compares versions: an upgrade must change one of the three.
if(NOT NORVALE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65534)
  message(FATAL_ERROR "NORVALE_VERSION must be major.minor.patch (at most 255.255.65534), got '${NORVALE_VERSION}'")
endif()
set(NORVALE_VERSION_MAJOR ${CMAKE_MATCH_1})
set(NORVALE_VERSION_MINOR ${CMAKE_MATCH_2})
set(NORVALE_VERSION_PATCH ${CMAKE_MATCH_3})
message(STATUS "Product version ${NORVALE_VERSION}")

set(NORVALE_PRODUCT_NAME "Norvale Helper")
# A placeholder the project owns, until there is a publisher to name.
set(NORVALE_COMPANY "The norvale-helper project")
set(NORVALE_DESCRIPTION "Starts, stops and observes the core for local clients (127.0.0.1:47890)")
include(cmake/buildinfo.cmake)

if(WIN32)
  # The version resource, compiled with mingw-w64's windres (the toolchain's CMAKE_RC_COMPILER).
  enable_language(RC)
  # The resource also embeds the application manifest, which windres reads while it compiles.
  set(NORVALE_MANIFEST "${CMAKE_SOURCE_DIR}/packaging/windows/norvale-helper.manifest")
  configure_file("${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in"
                 "${CMAKE_BINARY_DIR}/generated/version.rc" @ONLY)
  target_sources(norvale-helper PRIVATE "${CMAKE_BINARY_DIR}/generated/version.rc")
  set_source_files_properties("${CMAKE_BINARY_DIR}/generated/version.rc" PROPERTIES OBJECT_DEPENDS "${NORVALE_MANIFEST}")

  set(NORVALE_MSI "${CMAKE_BINARY_DIR}/norvale-helper-${NORVALE_VERSION}-x64.msi")
  # Where tools/windows/test-under-wine finds the package of this build directory.
  set(NORVALE_MSI_FILE "${NORVALE_MSI}" CACHE INTERNAL "")
  set(_wxs "${CMAKE_SOURCE_DIR}/packaging/windows/norvale-helper.wxs")
  math(EXPR _next_patch "${NORVALE_VERSION_PATCH} + 1")
  include(cmake/signing.cmake)
  # The codes that tie installations together, named after the UpgradeCode (which never changes): the
  # ProductCode from the version only, so that a rebuild of a version is the same product; the package
  # code (cmake/msi-steps.cmake) from what the package holds.
  set(_upgrade_code "957E3C80-8527-41D8-8833-71D7EA975261")
  string(UUID _product_code NAMESPACE "${_upgrade_code}" NAME "product ${NORVALE_VERSION}" TYPE SHA1 UPPER)
  # The executable as the package holds it (signed, when signing), listed in SHA256SUMS beside the MSI;
  # the directory holds the package's other file too.
  set(NORVALE_MSI_PAYLOAD "${CMAKE_BINARY_DIR}/payload/norvale-helper.exe")
  set(NORVALE_MSI_PAYLOAD_FILE "${NORVALE_MSI_PAYLOAD}" CACHE INTERNAL "")
  find_program(NORVALE_WIXL wixl)
  find_program(NORVALE_MSIBUILD msibuild)
  find_program(NORVALE_MSIINFO msiinfo)
  # wixl writes the time it runs into the summary information: it runs at SOURCE_DATE_EPOCH instead.
  find_program(NORVALE_FAKETIME faketime)
  if(NORVALE_WIXL AND NORVALE_MSIBUILD AND NORVALE_MSIINFO AND NORVALE_FAKETIME)
    set(_steps "${CMAKE_SOURCE_DIR}/cmake/msi-steps.cmake")
    set(_steps_config "${CMAKE_BINARY_DIR}/generated/msi-steps-config.cmake")
    file(CONFIGURE OUTPUT "${_steps_config}" @ONLY CONTENT [[
set(EPOCH "@NORVALE_SOURCE_DATE_EPOCH@")
set(VERSION "@NORVALE_VERSION@")
set(NAMESPACE "@_upgrade_code@")
set(MSI "@NORVALE_MSI@")
set(PAYLOAD "@NORVALE_MSI_PAYLOAD@")
set(BUILDINFO "@NORVALE_BUILDINFO@")
set(MSIBUILD "@NORVALE_MSIBUILD@")
set(MSIINFO "@NORVALE_MSIINFO@")
set(SIGN_ARGS [==[@NORVALE_SIGN_ARGS@]==])
]])
    add_custom_command(OUTPUT "${NORVALE_MSI_PAYLOAD}"
      COMMAND "${CMAKE_COMMAND}" -DSTEP=payload "-DCONFIG=${_steps_config}"
              "-DEXE=$<TARGET_FILE:norvale-helper>" -P "${_steps}"
      DEPENDS "$<TARGET_FILE:norvale-helper>" "${NORVALE_BUILDINFO}" "${_steps}" "${_steps_config}"
      COMMENT "The executable for the package"
      VERBATIM)
    add_custom_command(OUTPUT "${NORVALE_MSI}"
      COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC
              "${NORVALE_FAKETIME}" -f "${NORVALE_SOURCE_DATE}"
              "${NORVALE_WIXL}" --arch x64
              -D "Version=${NORVALE_VERSION}"
              -D "NextPatchVersion=${NORVALE_VERSION_MAJOR}.${NORVALE_VERSION_MINOR}.${_next_patch}"
              -D "ProductCode=${_product_code}"
              # wixl takes no absolute path for a file; it looks the names up in its working directory.
              -D "Exe=norvale-helper.exe" -D "BuildInfo=norvale-helper.buildinfo"
              -D "ProductName=${NORVALE_PRODUCT_NAME}"
              -D "Manufacturer=${NORVALE_COMPANY}"
              -D "Description=${NORVALE_DESCRIPTION}"
              -o "${NORVALE_MSI}" "${_wxs}"
      # wixl writes the service's ErrorControl without the Vital bit the source asks for; 32769 is
      # msidbServiceInstallErrorControlVital (0x8000) with SERVICE_ERROR_NORMAL (1). Before the finish
      # step, whose package code covers the database as it finally stands.
      COMMAND "${NORVALE_MSIBUILD}" "${NORVALE_MSI}"
              -q "UPDATE `ServiceInstall` SET `ErrorControl` = 32769 WHERE `ServiceInstall` = 'ServiceInstall'"
      COMMAND "${CMAKE_COMMAND}" -DSTEP=finish "-DCONFIG=${_steps_config}" -P "${_steps}"
      DEPENDS "${NORVALE_MSI_PAYLOAD}" "${_wxs}" "${_steps}" "${_steps_config}"
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/payload"
      COMMENT "Building ${NORVALE_MSI}"
      VERBATIM)
    add_custom_target(msi DEPENDS "${NORVALE_MSI}")
    add_dependencies(msi norvale-helper)
  else()
    add_custom_target(msi
      COMMAND "${CMAKE_COMMAND}" -E echo "wixl, msibuild, msiinfo or faketime not found: install the Debian packages wixl, msitools and faketime"
      COMMAND "${CMAKE_COMMAND}" -E false
      VERBATIM)
  endif()
  return()
endif()

# --- Linux: the .deb ---------------------------------------------------------------------------------
# Laid out for the package's prefix /usr. The service is started only by systemd and refuses to run
# from a shell, so it lives in libexec rather than on users' PATH.
include(GNUInstallDirs)
set(_linux "${CMAKE_SOURCE_DIR}/packaging/linux")
install(TARGETS norvale-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
# Debian 12's systemd and deb-systemd-helper look for packaged units here, outside the prefix.
install(FILES "${_linux}/norvale-helper.service" DESTINATION /lib/systemd/system)
install(FILES "${_linux}/50-norvale-helper.conf" DESTINATION lib/sysctl.d)

# Debian wants a copyright file, a compressed changelog and, for a program in libexec too, a compressed
# manual page.
configure_file("${_linux}/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
configure_file("${_linux}/norvale-helper.8" "${CMAKE_BINARY_DIR}/packaging/norvale-helper.8" COPYONLY)
foreach(_doc changelog norvale-helper.8)
  # -n leaves the time stamp out, so that the same text always compresses to the same bytes.
  execute_process(COMMAND gzip -9 -n -f "${CMAKE_BINARY_DIR}/packaging/${_doc}" RESULT_VARIABLE _gzip)
  if(NOT _gzip EQUAL 0)
    message(FATAL_ERROR "gzip of ${CMAKE_BINARY_DIR}/packaging/${_doc} failed")
  endif()
endforeach()
install(FILES "${_linux}/copyright" "${CMAKE_BINARY_DIR}/packaging/changelog.gz" "${NORVALE_BUILDINFO}"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/norvale-helper)
install(FILES "${CMAKE_BINARY_DIR}/packaging/norvale-helper.8.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvale-helper)
set(CPACK_PACKAGE_VERSION "${NORVALE_VERSION}")
set(CPACK_PACKAGE_VENDOR "${NORVALE_COMPANY}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "helper service that starts and observes one verified executable")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "norvale-helper maintainers <maintainers@norvale-helper.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary first and indents every line; an empty line becomes the paragraph separator.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A system service that lets a client program on the same machine start,
stop and observe one specific executable, the core, through a plain HTTP
control API on 127.0.0.1:47890. It starts a file only if its SHA-256 digest
equals the one built into the service, runs at most one core at a time and
keeps the last 100 lines of the core's standard error in memory.

The package enables the systemd unit norvale-helper.service but does not start
it, and reserves port 47890 against ephemeral use.")
# Depends computed from the binary with dpkg-shlibdeps (libc, libstdc++, libnghttp2), plus libcrypto's
# package, which shlibdeps cannot see: the service loads libcrypto on its first hash. Its dependency is
# the one the library's package declares for it (its shlibs entry), as shlibdeps would have used.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_filename_component(_crypto_file "${OPENSSL_CRYPTO_LIBRARY}" REALPATH)
get_filename_component(_crypto_soname "${_crypto_file}" NAME)
string(REGEX MATCH "^libcrypto\\.so\\.([0-9]+)" _crypto_match "${_crypto_soname}")
set(_crypto_depends "")
if(_crypto_match)
  set(_crypto_version "${CMAKE_MATCH_1}")
  execute_process(COMMAND dpkg-query -S "${_crypto_file}" OUTPUT_VARIABLE _crypto_owner
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _crypto_found)
  string(REGEX REPLACE "^([^:]+):.*" "\\1" _crypto_package "${_crypto_owner}")
  if(_crypto_found EQUAL 0)
    execute_process(COMMAND dpkg-query --control-path "${_crypto_package}" shlibs OUTPUT_VARIABLE _crypto_shlibs
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${_crypto_shlibs}")
      file(STRINGS "${_crypto_shlibs}" _crypto_entry REGEX "^libcrypto ${_crypto_version} ")
      string(REGEX REPLACE "^libcrypto ${_crypto_version} " "" _crypto_depends "${_crypto_entry}")
    endif()
  endif()
endif()
if(NOT _crypto_depends)
  message(FATAL_ERROR "no Debian package found for ${_crypto_file}; the .deb must depend on it")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_crypto_depends}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_linux}/debian/postinst" "${_linux}/debian/prerm" "${_linux}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Every time in the package's members is SOURCE_DATE_EPOCH, which CPack reads from its environment;
# cpack runs later, from this file, so the value goes in with it.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/generated/cpack-project-config.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" @ONLY
     CONTENT "set(ENV{SOURCE_DATE_EPOCH} \"@NORVALE_SOURCE_DATE_EPOCH@\")\n")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/cpack-sha256sums.cmake")
include(CPack)

# Builds only what goes into the package, unlike `package`, which builds everything first.
# CPack gives the .deb's ar members and control files the modes they get on disk, so it runs under a
# fixed umask: the package is the same whatever the caller's.
add_custom_target(deb
  COMMAND sh -c "umask 022 && exec \"$0\" \"$@\"" "${CMAKE_CPACK_COMMAND}" -G DEB --config "${CMAKE_BINARY_DIR}/CPackConfig.cmake"
  WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
  VERBATIM)
add_dependencies(deb norvale-helper)
