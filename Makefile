# Every target first makes sure the Debian packages are there, so each one
# works on a fresh Debian 12 machine. Builds use Ninja: a build with nothing
# to do takes a moment and says so in one line, and a build prints one
# progress line per step (one updating line on a terminal).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

PREFIX ?= /usr/local
comma := ,

# configure(folder, flags): only for a new build folder; after that the
# build runs CMake again by itself when a CMakeLists.txt changes.
configure = @[ -f $(1)/CMakeCache.txt ] || cmake -S . -B $(1) -G Ninja $(CMAKE_FLAGS) $(2) >/dev/null

.PHONY: deps build build-asan build-tsan windows run test bench install package clean

deps:
	@./scripts/install-deps

# The program and what installs with it; no tests or benchmarks.
build: deps
	$(call configure,build)
	@cmake --build build -j $(JOBS)

# Tests with AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	$(call configure,build-asan,-DQUILLET_SANITIZE=address$(comma)undefined)
	@cmake --build build-asan -j $(JOBS) --target test_programs

# The code with threads of its own, with ThreadSanitizer.
build-tsan: deps
	$(call configure,build-tsan,-DQUILLET_SANITIZE=thread)
	@cmake --build build-tsan -j $(JOBS) --target signals_tests window_copy_tests clipboard_mailbox_tests signal_probe

# The Windows build in build-windows/, cross-built with mingw-w64
# (cmake/mingw-w64.cmake, cmake/Windows.cmake): the libraries below the
# desktop and their unit tests, on libsecp256k1, Nettle and GoogleTest built
# from Debian's own sources at the installed versions, fetched into
# build-windows/debian-src/ on the first build.
windows: deps
	$(call configure,build-windows,-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake)
	@cmake --build build-windows -j $(JOBS)

run: deps
	$(call configure,build)
	@cmake --build build -j $(JOBS) --target quillet_cli
	./build/quillet_cli

test: build build-asan build-tsan package windows
	@cmake --build build -j $(JOBS) --target test_programs
	@./scripts/run-tests

bench: build
	@cmake --build build -j $(JOBS) --target bench_programs
	@python3 bench/report.py build

# Honours PREFIX and DESTDIR: make install PREFIX=/usr DESTDIR=/tmp/stage
install: build
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

# The Debian package in build/, dependencies found with dpkg-shlibdeps. cpack
# makes the archive's members with the caller's umask: a fixed one keeps the
# package the same bytes whoever builds it (packaging/source_date.cmake.in
# fixes its times).
package: build
	@cd build && rm -f quillet_*.deb && { (umask 022 && cpack -G DEB >cpack.log 2>&1) || { cat cpack.log; exit 1; }; } && ls -1 quillet_*.deb

clean:
	rm -rf build build-asan build-tsan build-windows
