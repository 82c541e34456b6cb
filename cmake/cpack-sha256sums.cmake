# Run by CPack after it has written the packages (CPACK_POST_BUILD_SCRIPTS): SHA256SUMS beside them, in
# the form `sha256sum -c SHA256SUMS` reads in that directory.
set(_sums "")
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${_package}" _digest)
  get_filename_component(_name "${_package}" NAME)
  get_filename_component(_dir "${_package}" DIRECTORY)
  string(APPEND _sums "${_digest}  ${_name}\n")
endforeach()
if(_sums)
  file(WRITE "${_dir}/SHA256SUMS" "${_sums}")
endif()
