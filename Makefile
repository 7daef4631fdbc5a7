# The README's two commands: `make run` starts the game table, `make test` runs every test.
BUILD ?= build
SANITIZE_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: setup build build-sanitize run test bench clean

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

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
