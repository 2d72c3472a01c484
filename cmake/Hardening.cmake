# The hardening Debian builds its packages with, on project_options (what `dpkg-buildflags`
# gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all), set for every build so
# that the program developers test is the program that ships:
#   - stack protector on every function with arrays or address-taken locals;
#   - format strings checked;
#   - _FORTIFY_SOURCE=2: bounds-checked libc calls where sizes are known;
#     it needs optimisation, and sanitizer builds leave it out because it
#     hides calls from their interceptors;
#   - position-independent executables, and full RELRO with immediate
#     binding, so the relocation tables are read-only once the program runs;
#     on Windows their counterparts: a relocatable image at a random high
#     address and no execution of data pages.
# Besides Debian's set, libstdc++'s cheap precondition checks
# (_GLIBCXX_ASSERTIONS: bounds of operator[], front() of an empty vector...).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

target_compile_options(project_options INTERFACE -fstack-protector-strong -Wformat
                       -Werror=format-security)
target_compile_definitions(project_options INTERFACE _GLIBCXX_ASSERTIONS)
if(NOT QUILLET_SANITIZE)
  target_compile_definitions(project_options INTERFACE
                             $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
if(WIN32)
  # The stack protector's and the fortified calls' checks live in libssp
  # there, which the compiler links when told of the protector.
  target_link_options(project_options INTERFACE -fstack-protector-strong LINKER:--dynamicbase
                      LINKER:--high-entropy-va LINKER:--nxcompat)
else()
  target_link_options(project_options INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
