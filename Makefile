# The two commands of the README: `make run` (build, then boot the modules on the default
# SD card image) and `make test` (build, then every test of both builds). `make` builds.
#
# Three build folders: build/host (tools and host libraries, optimised), build/console
# (PowerPC: the module files, the console double, console tests) and build/host-asan
# (host tests with AddressSanitizer and UndefinedBehaviorSanitizer).

JOBS ?= $(shell nproc)
CMAKE ?= cmake
OUT := $(CURDIR)/build

.PHONY: all build deps host console host-asan run test fuzz clean

all: build

deps:
	@scripts/deps.sh

host: deps
	@$(CMAKE) -S . -B build/host -DKRVN_TARGET=host -DCMAKE_BUILD_TYPE=Release >/dev/null
	@$(CMAKE) --build build/host -j $(JOBS)
	@mkdir -p $(OUT)/bin
	@for t in build/host/bin/*; do [ -f "$$t" ] && cp -pf "$$t" $(OUT)/bin/ || true; done

console: host
	@$(CMAKE) -S . -B build/console -DKRVN_TARGET=console \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKRVN_MODINFO=$$( [ -x $(OUT)/bin/modinfo ] && echo $(OUT)/bin/modinfo ) >/dev/null
	@$(CMAKE) --build build/console -j $(JOBS)

host-asan: console
	@$(CMAKE) -S . -B build/host-asan -DKRVN_TARGET=host -DKRVN_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@$(CMAKE) --build build/host-asan -j $(JOBS)

build: host console host-asan

test: build
	@scripts/run-tests.sh

run: build
	@scripts/run-main.sh

# Fuzz targets of every reader of outside data, FUZZ_SECONDS each (default 60); see
# scripts/fuzz.sh.
fuzz: console
	@JOBS=$(JOBS) scripts/fuzz.sh

clean:
	rm -rf build
