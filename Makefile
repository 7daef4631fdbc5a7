# The README's two commands: `make run` starts the game table, `make test` runs every test.
BUILD ?= build
SANITIZE_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
SECONDS ?= 60
MINUTES ?= 10
JOBS ?= $(shell nproc)

.PHONY: setup build build-sanitize run test bench fuzz churn clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The libraries and the Qt Test suites again, under AddressSanitizer and UBSan.
build-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDIS_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/vardis

test: build build-sanitize
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	python3 bench/run.py --build $(BUILD)

# Each fuzz target for SECONDS seconds, side by side, with the sanitizers on.
fuzz:
	@bash scripts/setup.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DVARDIS_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(SECONDS)

# vardis-relay under MINUTES minutes of connection churn on loopback (up to 500 peers).
churn: build
	python3 scripts/churn.py --relay $(BUILD)/src/relay/vardis-relay --minutes $(MINUTES)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
