# The README's two commands: `make run` starts the game table, `make test` runs every test;
# `make package` builds the Debian packages.
BUILD ?= build
# The package is built apart, with Debian's hardening flags.
PACKAGE_BUILD ?= build-package
SANITIZE_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
SECONDS ?= 60
MINUTES ?= 10
JOBS ?= $(shell nproc)
# Debian's own Python, which sees the python3-matplotlib that setup.sh installs.
PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

.PHONY: setup build build-sanitize run test soak bench package fuzz churn clean

# cmake's own makes run under this one: without this each of their folders gets two lines.
MAKEFLAGS += --no-print-directory

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The libraries and the Qt Test suites again, under AddressSanitizer and UBSan.
build-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDIS_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

# The table alone, configured once (cmake configures again by itself when a build file
# changes). Outside a login session Qt warns of a missing runtime folder and makes one in /tmp:
# this one is the build's, private as Qt wants it.
run: setup
	@test -f $(BUILD)/CMakeCache.txt || \
		cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=WARNING >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target vardis
	@if [ -z "$$XDG_RUNTIME_DIR" ]; then \
		mkdir -p $(BUILD)/runtime && chmod 700 $(BUILD)/runtime && \
		export XDG_RUNTIME_DIR="$(abspath $(BUILD))/runtime"; \
	fi; exec $(BUILD)/src/app/vardis

# After each run, the cases that skipped and why: ctest's own summary counts them as passed.
test: build build-sanitize
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); status=$$?; \
		$(PYTHON) scripts/skipped.py $(BUILD); exit $$status
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS); status=$$?; \
		$(PYTHON) scripts/skipped.py $(SANITIZE_BUILD); exit $$status

# make soak RUNS=20 HOG=1: every suite RUNS times in a row, every core kept busy. CPUS=2 pins
# the suites and the hogs to two cores, CORES=4,5 to those; ctest runs one suite per core used
# unless JOBS is given.
RUNS ?= 20
HOG ?= 0
soak: build build-sanitize
	BUILD=$(BUILD) SANITIZE_BUILD=$(SANITIZE_BUILD) HOG=$(HOG) CPUS=$(CPUS) CORES=$(CORES) \
		JOBS=$(if $(filter command line environment,$(origin JOBS)),$(JOBS)) \
		bash scripts/soak.sh $(RUNS)

bench: build
	@bash scripts/setup.sh bench
	$(PYTHON) bench/run.py --build $(BUILD)

package: setup
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack
	lintian $(PACKAGE_BUILD)/vardis_*.deb $(PACKAGE_BUILD)/vardis-relay_*.deb

# Each fuzz target for SECONDS seconds, side by side, with the sanitizers on.
fuzz:
	@bash scripts/setup.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DVARDIS_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(SECONDS)

# vardis-relay under MINUTES minutes of connection churn on loopback (up to 500 peers).
churn: build
	$(PYTHON) scripts/churn.py --relay $(BUILD)/src/relay/vardis-relay --minutes $(MINUTES)

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
