# Thin front end over CMake and the scripts.  `make test` is what CI runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all build test test-release test-sanitize test-e2e test-hosts demo bench bench-million fuzz clean

all: build

build:
	scripts/install-deps.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: test-release test-sanitize test-e2e test-hosts

test-release:
	scripts/install-deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	scripts/install-deps.sh test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUILLFEN_SANITIZE=ON -DQUILLFEN_TESTS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The road of one report through a real web server, mail system and browser.
test-e2e: test-release
	@if [ -x scripts/e2e.sh ]; then scripts/e2e.sh; else echo "end-to-end test: not yet"; fi

# Several hosts (namespaces) on one shared store, local and on GlusterFS
# (about a minute; it says "skipped" unless run as root).
test-hosts: test-release
	scripts/install-deps.sh hosts
	scripts/test-hosts.sh

demo:
	@if [ -x scripts/demo.sh ]; then scripts/demo.sh; else echo "make demo: not yet"; fi

# Stores of 1,000 to 100,000 messages are generated on the first run and kept
# under $(BUILD)/bench-stores for the next.
bench:
	BUILD=$(BUILD) bench/run.sh
	BUILD=$(BUILD) bench/index.sh

# A million reports, in one directory and in 100, beside 10k and 100k: the
# stores (about 6 GB each at 1M) and their indexes are made once and kept
# under $(BUILD)/bench-million, or MILLION_DIR.
bench-million:
	BUILD=$(BUILD) bench/million.sh

fuzz:
	@if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; else echo "make fuzz: not yet"; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
