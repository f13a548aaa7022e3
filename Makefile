# Entry points: make test (what CI runs), make lint (CI runs it too),
# make demo, make bench, make install PREFIX=..., make package (Debian
# packages in PACKAGE_DIR)
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
PREFIX     ?= /usr/local
PACKAGE_DIR ?= $(BUILD)/packages
JOBS       ?= $(shell nproc)
# Many tests spend their time waiting on real retry pauses and reconnection
# timers, so CTest runs more of them at once than there are processors.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 4 > 8 ? $(JOBS) * 4 : 8 )))
CMAKE_ARGS ?=

.PHONY: all build test test-normal test-asan lint lint-format lint-tidy bench demo install package clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite, once as built and once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: test-normal test-asan

test-normal: build
	cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug \
	  -DTECHSUPPORT_SANITIZE=address,undefined -DTECHSUPPORT_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(TEST_JOBS) --output-on-failure

# clang-format as a dry run over our sources, and clang-tidy over every
# translation unit of the normal build (configured here when it is not
# yet); any finding fails. cmake/lint.sh says which files to fix and how.
lint: lint-format lint-tidy

lint-format:
	cmake/lint.sh format

lint-tidy: $(BUILD)/CMakeCache.txt
	cmake/lint.sh tidy $(BUILD) $(JOBS)

bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTECHSUPPORT_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	cmake --build $(BENCH_BUILD) --target run_benchmarks

# Builds everything, then a private service, three example modules and a
# basic, a detail and a match collection; prints what came back.
demo: build
	$(BUILD)/tools/techsupport/techsupport demo

install:
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cpack -G DEB --config $(BUILD)/CPackConfig.cmake -B $(abspath $(PACKAGE_DIR))

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD)
