# Run by CPack once it has made the packages (CPACK_POST_BUILD_SCRIPTS): SHA256SUMS in the directory they
# are copied to, in the form `sha256sum -c SHA256SUMS` reads there. The script sees the packages in
# CPack's working directory, before the copy; the copy is the same bytes.
set(_sums "")
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${_package}" _digest)
  get_filename_component(_name "${_package}" NAME)
  string(APPEND _sums "${_digest}  ${_name}\n")
endforeach()
if(_sums)
  file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${_sums}")
endif()
