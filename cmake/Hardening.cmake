# The hardening Debian builds its packages with (what `dpkg-buildflags`
# gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all), set for every build so
# that the program developers test is the program that ships:
#   - stack protector on every function with arrays or address-taken locals;
#   - format strings checked;
#   - _FORTIFY_SOURCE=2: bounds-checked libc calls where sizes are known;
#     it needs optimisation, and sanitizer builds leave it out because it
#     hides calls from their interceptors;
#   - position-independent executables, and full RELRO with immediate
#     binding, so the relocation tables are read-only once the program runs.
# Besides Debian's set, libstdc++'s cheap precondition checks
# (_GLIBCXX_ASSERTIONS: bounds of operator[], front() of an empty vector...).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_compile_definitions(_GLIBCXX_ASSERTIONS)
if(NOT QUILLET_SANITIZE)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
