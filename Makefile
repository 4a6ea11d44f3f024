# The two commands of the README: `make run` (build, then boot the modules on the default
# SD card image) and `make test` (build, then every test of both builds). `make` builds.
#
# Four build folders: build/host (tools and host libraries, optimised), build/console
# (PowerPC: the module files, the console double, console tests), build/windows (fatimg,
# modinfo and krvn-events for Windows, with mingw-w64) and build/host-asan (host tests with
# AddressSanitizer and UndefinedBehaviorSanitizer; they also run the Windows tools under
# wine). `make dist` packs the release archive for players.
#
# Each step prints one line; its whole output goes to build/logs/STEP.log and is shown
# when the step fails (scripts/step.sh). VERBOSE=1 shows everything as it comes.

JOBS ?= $(shell nproc)
CMAKE ?= cmake
OUT := $(CURDIR)/build
STEP := scripts/step.sh

.PHONY: all build deps host console windows host-asan run test dist fuzz clean

# A build folder is configured only when it never was or this Makefile (which holds the
# options) changed since (build/NAME/configured): `cmake --build` configures again by
# itself when a CMakeLists.txt or cmake/ file changes, so a warm make spends no second on
# it.
configured = [ build/$(1)/configured -nt Makefile ] && [ -f build/$(1)/CMakeCache.txt ] ||

all: build

deps:
	@scripts/deps.sh

host: deps
	@$(call configured,host) $(STEP) host-configure "configure build/host" \
	    $(CMAKE) -S . -B build/host -DKRVN_TARGET=host -DCMAKE_BUILD_TYPE=Release && \
	    touch build/host/configured
	@$(STEP) host "build/host: tools and host libraries" $(CMAKE) --build build/host -j $(JOBS)
	@mkdir -p $(OUT)/bin
	@for t in build/host/bin/*; do [ -f "$$t" ] && cp -pf "$$t" $(OUT)/bin/ || true; done

console: host
	@$(call configured,console) $(STEP) console-configure "configure build/console" \
	    $(CMAKE) -S . -B build/console -DKRVN_TARGET=console \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKRVN_MODINFO=$$( [ -x $(OUT)/bin/modinfo ] && echo $(OUT)/bin/modinfo ) && \
	    touch build/console/configured
	@$(STEP) console "build/console: module files, console double, console tests" \
	    $(CMAKE) --build build/console -j $(JOBS)

windows: console
	@$(call configured,windows) $(STEP) windows-configure "configure build/windows" \
	    $(CMAKE) -S . -B build/windows -DKRVN_TARGET=windows \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw.cmake -DCMAKE_BUILD_TYPE=Release && \
	    touch build/windows/configured
	@$(STEP) windows "build/windows: fatimg, modinfo and krvn-events for Windows" \
	    $(CMAKE) --build build/windows -j $(JOBS)

host-asan: windows
	@$(call configured,host-asan) $(STEP) host-asan-configure "configure build/host-asan" \
	    $(CMAKE) -S . -B build/host-asan -DKRVN_TARGET=host -DKRVN_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=Debug && touch build/host-asan/configured
	@$(STEP) host-asan "build/host-asan: host tests with sanitizers" \
	    $(CMAKE) --build build/host-asan -j $(JOBS)

build: host console windows host-asan

# The tests also check the release archive, so it is made first.
test: build dist
	@scripts/run-tests.sh

# build/dist/korvane-VERSION.zip: what a player needs (scripts/dist.sh).
dist: build
	@$(STEP) dist "build/dist: the release archive" scripts/dist.sh

run: build
	@scripts/run-main.sh

# Fuzz targets of every reader of outside data, FUZZ_SECONDS each (default 60); see
# scripts/fuzz.sh.
fuzz: console
	@JOBS=$(JOBS) scripts/fuzz.sh

clean:
	rm -rf build
