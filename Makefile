# The README's two commands: `make run` starts the game table, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test soak bench clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/vardis

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# make soak RUNS=20 HOG=1: every suite RUNS times in a row, every core kept busy.
RUNS ?= 20
HOG ?= 0
soak: build
	BUILD=$(BUILD) HOG=$(HOG) JOBS=$(JOBS) bash scripts/soak.sh $(RUNS)

bench: build
	python3 bench/run.py --build $(BUILD)

clean:
	rm -rf $(BUILD)
