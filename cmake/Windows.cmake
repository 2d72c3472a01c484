# The Windows build (cmake/mingw-w64.cmake): the libraries below the desktop
# and their unit tests, on the same libraries as the Linux build at the same
# versions, built from Debian 12's own source packages.

# Everything is linked into the program, libstdc++, libgcc, winpthreads and
# libssp too, so that it needs only the DLLs of Windows itself. No time
# stamp in the PE header: two builds of one commit give the same bytes.
target_link_options(project_options INTERFACE -static LINKER:--no-insert-timestamp)

# The source packages of the libraries the Linux build links, at the
# versions installed for it, fetched once into the build tree
# (scripts/debian-sources).
set(debian_packages libsecp256k1-dev nettle-dev libgtest-dev)
execute_process(COMMAND dpkg-query -W "-f=\${source:Package}=\${source:Version}\\n" ${debian_packages}
                OUTPUT_VARIABLE debian_pins OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE queried)
if(NOT queried EQUAL 0)
  message(FATAL_ERROR "dpkg-query does not know all of ${debian_packages}: make deps")
endif()
string(REPLACE "\n" ";" debian_pins "${debian_pins}")
set(debian_sources ${CMAKE_BINARY_DIR}/debian-src)
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/debian-sources ${debian_sources} ${debian_pins}
                RESULT_VARIABLE fetched)
if(NOT fetched EQUAL 0)
  message(FATAL_ERROR "cannot fetch the Debian sources ${debian_pins}")
endif()

# The two C libraries with their own autotools builds for mingw, as
# Debian's rules configure them (debian/rules of each source package), with
# Debian's build flags (dpkg-buildflags) and this tree's folders mapped out
# of what is built, as for our own code.
include(ExternalProject)
set(libraries ${CMAKE_BINARY_DIR}/libraries)
file(MAKE_DIRECTORY ${libraries}/include)
set(library_flags "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security \
-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
set(configure_for_windows
    CC=${CMAKE_C_COMPILER} "CFLAGS=${library_flags}" CPPFLAGS=-D_FORTIFY_SOURCE=2
    --host=${MINGW_TRIPLET} --prefix=${libraries} --disable-shared --enable-static)

ExternalProject_Add(secp256k1_windows
  SOURCE_DIR ${debian_sources}/libsecp256k1
  CONFIGURE_COMMAND autoreconf -fi <SOURCE_DIR>
            COMMAND <SOURCE_DIR>/configure ${configure_for_windows} --enable-module-recovery
                    --enable-module-ecdh --enable-experimental --enable-module-extrakeys
                    --enable-module-schnorrsig --disable-tests --disable-exhaustive-tests
                    --disable-benchmark
  BUILD_COMMAND make
  INSTALL_COMMAND make install
  BUILD_BYPRODUCTS ${libraries}/lib/libsecp256k1.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

ExternalProject_Add(nettle_windows
  SOURCE_DIR ${debian_sources}/nettle
  CONFIGURE_COMMAND <SOURCE_DIR>/configure ${configure_for_windows} --enable-fat
                    --disable-public-key --disable-documentation --disable-openssl
  BUILD_COMMAND make -j 4 libnettle.a
  INSTALL_COMMAND make install-headers install-static
  BUILD_BYPRODUCTS ${libraries}/lib/libnettle.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

# Under the names the Linux build's pkg-config gives them, so that the
# libraries' own CMakeLists are the same for both.
foreach(library SECP256K1 NETTLE)
  string(TOLOWER ${library} file)
  add_library(PkgConfig::${library} STATIC IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${library} PROPERTIES
    IMPORTED_LOCATION ${libraries}/lib/lib${file}.a
    INTERFACE_INCLUDE_DIRECTORIES ${libraries}/include)
endforeach()
add_dependencies(PkgConfig::SECP256K1 secp256k1_windows)
add_dependencies(PkgConfig::NETTLE nettle_windows)

# GoogleTest from its Debian source, beside the code; its own files see
# this tree's folders mapped out as ours do.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${debian_sources}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main)
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                         -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endforeach()

add_subdirectory(lib/secret)
add_subdirectory(lib/base58)
add_subdirectory(lib/output)
add_subdirectory(lib/keys)
if(BUILD_TESTING)
  add_subdirectory(tests)
endif()
