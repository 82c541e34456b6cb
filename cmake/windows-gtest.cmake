# GoogleTest for the Windows cross build, compiled from Debian's googletest sources with this
# toolchain. SYSTEM keeps its headers out of the project's warnings, as with the host's packaged one.
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# The unit tests run under Wine (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR) in a prefix of
# their own, so that a test run never touches the user's ~/.wine.
# DispatchFailure.LineForEachDocumentedCode expects Windows' own message texts, which Wine's message
# table words differently ("Service controller connect failed." for 1063); the line's form is checked
# under Wine by tests/wine instead.
# tools/windows/run-gtest passes the run only if every test the filter selects shows up in the
# report as run (an exit status of 0 alone has come with a fraction of the suite run) and stops a run
# that hangs at its own limit, naming the test that was running; ctest's limit is the backstop.
add_test(NAME unit.windows
  COMMAND ${PROJECT_SOURCE_DIR}/tools/windows/run-gtest
          --timeout 240 --list-timeout 120 --xml unit-windows.xml
          -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:norvale_unit_tests>
          --gtest_filter=-DispatchFailure.LineForEachDocumentedCode)
set_tests_properties(unit.windows PROPERTIES
  TIMEOUT 420
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")

# GCC 12 at -O2 and above warns that std::string members of aggregates in test tables "may be used
# uninitialized" (a false positive of its inliner); the host build, at -O0, never sees it.
add_compile_options(-Wno-maybe-uninitialized)
# Likewise it pairs an inlined std::free in a test's replacement operator delete with the library's
# operator new rather than the replacement beside it.
add_compile_options(-Wno-mismatched-new-delete)
