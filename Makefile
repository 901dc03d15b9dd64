# Entry points for people and CI. Every target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: setup configure build run test package windows clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run

test: build
	@scripts/netns-run ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The Debian package $(BUILD_DIR)/kestro_<version>_<arch>.deb. It installs
# under /usr, so the build is configured for that prefix; only the programs
# and the icons are built for it, not the tests.
package: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kestro kestro-cli kestro_icons
	@cd $(BUILD_DIR) && cpack -G DEB

# kestro-cli.exe for Windows 10/11, cross-built from Debian's packages alone
# (scripts/win-deps builds libcrypto and GoogleTest for Windows once, into
# ~/.cache/kestro-win). One file with no DLL beside it: build-win/kestro-cli.exe.
windows:
	@bash scripts/win-deps
	@cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
	@cmake --build build-win -j $(JOBS) --target kestro-cli
	@x86_64-w64-mingw32-strip -o build-win/kestro-cli.exe build-win/tools/kestro-cli.exe
	@echo build-win/kestro-cli.exe

clean:
	rm -rf $(BUILD_DIR)
