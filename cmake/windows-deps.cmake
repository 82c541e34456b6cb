# Dependencies of the Windows cross build, all from Debian: Asio's headers (platform-independent, from
# libasio-dev) and nghttp2 built from Debian's source package as a static library with this toolchain.
# tools/windows/setup-deps installs the packages and unpacks the nghttp2 source.
include(ExternalProject)

# GCC 12 reports impossible overlaps inside its own std::string code at -O2 and above (GCC bug
# 105329); the mingw compiler here is GCC 12.
list(APPEND NORVALE_WARNINGS -Wno-restrict)

set(NORVALE_WINDOWS_DEPS_DIR "${CMAKE_SOURCE_DIR}/out/windows-deps" CACHE PATH
    "Where tools/windows/setup-deps unpacked Debian's nghttp2 source")
set(NORVALE_NGHTTP2_SOURCE_DIR "${NORVALE_WINDOWS_DEPS_DIR}/nghttp2")
if(NOT EXISTS "${NORVALE_NGHTTP2_SOURCE_DIR}/lib/CMakeLists.txt")
  message(FATAL_ERROR "No nghttp2 source in ${NORVALE_NGHTTP2_SOURCE_DIR}; run tools/windows/setup-deps first.")
endif()

# Asio: only its own headers may be seen. Putting /usr/include on the include path would hand the
# cross compiler the host's C library headers, so the two entries are linked into a directory of
# their own.
find_path(NORVALE_HOST_ASIO_DIR asio.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(ASIO_INCLUDE_DIR "${CMAKE_BINARY_DIR}/asio-include")
file(MAKE_DIRECTORY "${ASIO_INCLUDE_DIR}")
file(CREATE_LINK "${NORVALE_HOST_ASIO_DIR}/asio.hpp" "${ASIO_INCLUDE_DIR}/asio.hpp" SYMBOLIC)
file(CREATE_LINK "${NORVALE_HOST_ASIO_DIR}/asio" "${ASIO_INCLUDE_DIR}/asio" SYMBOLIC)

set(_nghttp2_prefix "${CMAKE_BINARY_DIR}/nghttp2")
set(_nghttp2_lib "${_nghttp2_prefix}/lib/libnghttp2.a")
ExternalProject_Add(nghttp2_windows
  SOURCE_DIR "${NORVALE_NGHTTP2_SOURCE_DIR}"
  BINARY_DIR "${CMAKE_BINARY_DIR}/nghttp2-build"
  INSTALL_DIR "${_nghttp2_prefix}"
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    # nghttp2 takes NDEBUG out of every build type's flags, so it is given here, where it stays. A
    # failed assertion would abort the whole service, which the client cannot tell from a crash, and
    # each assertion carries the path of its source file on the build machine into the executable.
    # The project's own flags (stack protection) come along. Its remaining assertion texts and debug
    # information name their files: the paths are mapped out as for the service's own code
    # (cmake/reproducible.cmake).
    "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS} -DNDEBUG -ffile-prefix-map=${NORVALE_NGHTTP2_SOURCE_DIR}/=/usr/src/nghttp2/ -ffile-prefix-map=${CMAKE_BINARY_DIR}/=/usr/src/norvale-helper/build/"
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DENABLE_LIB_ONLY=ON
    -DENABLE_STATIC_LIB=ON
    -DENABLE_SHARED_LIB=OFF
    -DENABLE_DOC=OFF
    -DENABLE_FAILMALLOC=OFF
    -DENABLE_WERROR=OFF
    # winpthreads offers clock_gettime too, and with both found nghttp2_time.c calls a fallback it
    # never defines; GetTickCount64 is the clock nghttp2 means to use on Windows.
    -DHAVE_CLOCK_GETTIME=OFF
  BUILD_BYPRODUCTS "${_nghttp2_lib}"
  UPDATE_COMMAND ""
  PATCH_COMMAND "")

# The include directory of an imported target must exist when the build is generated.
file(MAKE_DIRECTORY "${_nghttp2_prefix}/include")
add_library(norvale_nghttp2_static STATIC IMPORTED GLOBAL)
set_target_properties(norvale_nghttp2_static PROPERTIES IMPORTED_LOCATION "${_nghttp2_lib}")
add_dependencies(norvale_nghttp2_static nghttp2_windows)

add_library(norvale_nghttp2 INTERFACE)
target_link_libraries(norvale_nghttp2 INTERFACE norvale_nghttp2_static)
target_include_directories(norvale_nghttp2 SYSTEM INTERFACE "${_nghttp2_prefix}/include" "${ASIO_INCLUDE_DIR}")
target_compile_definitions(norvale_nghttp2 INTERFACE NGHTTP2_STATICLIB)
