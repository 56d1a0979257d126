# The two commands: `make test` and `make serve`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test serve build setup configure check clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The map kept true (ARCHITECTURE.md): layers, links, includes, process-wide state, formatting.
# It reads CMake's link graph of the configured build folder, so it needs no build of its own.
check: configure
	@scripts/check-structure --build $(BUILD)

test: build check
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Only the executable is needed to serve; BUILD may be relative or absolute. exec hands the
# terminal's Ctrl-C straight to serve, which ends with every child it started.
serve: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tovrani
	@exec "$(abspath $(BUILD))/tovrani" serve

clean:
	rm -rf $(BUILD)
