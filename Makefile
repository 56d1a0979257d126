# The two commands: `make test` and `make serve`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test serve build setup configure clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

serve: build
	@"$(abspath $(BUILD))/tovrani" serve

clean:
	rm -rf $(BUILD)
