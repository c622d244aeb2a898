# Two commands do everything on a fresh Debian machine:
#   make test   installs what is missing, builds both builds, runs every test
#   make demo   a whole patch run of the client against local servers
#   make deb    Debian packages of the servers and tools (build/release/packages)
BUILD   ?= build
JOBS    ?= 2
CMAKE   ?= cmake

.PHONY: all setup native tsan release win test test-native test-tsan test-win test-deb deb deb-roundtrip demo bench clean

all: native win

setup:
	@scripts/setup.sh

native: setup
	$(CMAKE) -S . -B $(BUILD)/native -DCMAKE_BUILD_TYPE=Debug -DZ3K_SANITIZE=ON >/dev/null
	$(CMAKE) --build $(BUILD)/native -j$(JOBS)

tsan: setup
	$(CMAKE) -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DZ3K_TSAN=ON >/dev/null
	$(CMAKE) --build $(BUILD)/tsan -j$(JOBS)

release: setup
	$(CMAKE) -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build $(BUILD)/release -j$(JOBS)

win: setup release
	$(CMAKE) -S . -B $(BUILD)/win -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	  -DZ3K_NATIVE_BUILD=$(abspath $(BUILD)/release) >/dev/null
	$(CMAKE) --build $(BUILD)/win -j$(JOBS)

test-native: native
	cd $(BUILD)/native && ctest --output-on-failure -j$(JOBS)

# The threaded code again under ThreadSanitizer.
test-tsan: tsan
	cd $(BUILD)/tsan && ctest --output-on-failure -j$(JOBS) -L threads

test-win: win
	scripts/wine-session ctest --test-dir $(BUILD)/win --output-on-failure

# The packages built and checked without installing them.
test-deb: deb

test: test-native test-tsan test-win test-deb

demo: win
	scripts/wine-session scripts/demo.sh $(BUILD)

deb: release
	scripts/deb.sh $(BUILD)

# Installs the packages on this machine, starts the daemons from them
# (without systemd), removes and purges them again (as root).
deb-roundtrip: deb
	packaging/tests/roundtrip.sh $(BUILD)/release/packages

bench: release
	scripts/setup.sh bench
	scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
