# The README's two commands: `make run` starts the game table, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Debian's own Python, which sees the python3-matplotlib that setup.sh installs.
PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/vardis

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(PYTHON) bench/run.py --build $(BUILD)

clean:
	rm -rf $(BUILD)
