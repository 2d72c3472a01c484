# Every target first makes sure the Debian packages are there, so each one
# works on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

PREFIX ?= /usr/local

.PHONY: deps build build-asan build-tsan run test bench install package clean

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

# Everything again with AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: deps
	@cmake -S . -B build-asan $(CMAKE_FLAGS) -DQUILLET_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)

# The code with threads of its own, with ThreadSanitizer.
build-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_FLAGS) -DQUILLET_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target signals_tests signal_probe

run: build
	./build/quillet_cli

test: build build-asan build-tsan package
	ctest --test-dir build --output-on-failure -j 2
	ctest --test-dir build-asan --output-on-failure -j 2
	ctest --test-dir build-tsan --output-on-failure -L threads

bench: build
	@python3 bench/report.py build

# Honours PREFIX and DESTDIR: make install PREFIX=/usr DESTDIR=/tmp/stage
install: build
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

# A Debian package in build/, dependencies found with dpkg-shlibdeps.
package: build
	@cd build && cpack -G DEB >/dev/null && ls -1 quillet_*.deb

clean:
	rm -rf build build-asan build-tsan
