# Entry points: make test (what CI runs), make lint and make bench-build
# (CI runs them too), make demo, make bench, make install PREFIX=...,
# make package (Debian packages in PACKAGE_DIR), make check-long (make
# memcheck, make fuzz and make long-runs: too long for CI). Each first installs the Debian packages
# it needs that are missing (.ci/install-packages, .ci/packages).
BUILD      ?= build
DEMO_BUILD ?= build-demo
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
PREFIX     ?= /usr/local
PACKAGE_DIR ?= $(BUILD)/packages
JOBS       ?= $(shell nproc)
# Many tests spend their time waiting on real retry pauses and reconnection
# timers, so CTest runs more of them at once than there are processors.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 4 > 8 ? $(JOBS) * 4 : 8 )))
# Under AddressSanitizer every process costs several times its CPU, and the
# suite's heavier tests (the largest manifest, the hostile archives, the
# browser) starve the others at the normal width: one per processor.
SANITIZED_TEST_JOBS ?= $(shell echo $$(( $(JOBS) > 4 ? $(JOBS) : 4 )))
CMAKE_ARGS ?=
# Seconds that make fuzz gives each fuzz target.
FUZZ_SECONDS ?= 60
# make long-runs: the service killed this many times during collections,
# and this many modules of this many bytes each (printing at this rate, 0
# for as fast as they can, then unpaced against a service that stalls)
# against one service.
LONG_CRASH_ROUNDS ?= 100
LONG_LOAD_MODULES ?= 200
LONG_LOAD_BYTES ?= 5242880
LONG_LOAD_PACE_KBPS ?= 0
# make long-runs: the collection playbook over SSH against this many test
# devices (network namespaces on this machine).
LONG_FLEET_DEVICES ?= 24

# Only the suites whose tests start threads are built and run under
# ThreadSanitizer: those that tests/CMakeLists.txt marks THREADED, built by
# the target threaded_suites, their tests labelled `threaded`.
TSAN_RUN_OPTIONS := halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$(CURDIR)/tests/reliability/tsan.supp

VALGRIND ?= $(shell command -v valgrind)
# Memcheck reports definitely, indirectly and possibly lost blocks, with full
# source paths so that the summary can tell the library's own from the rest.
# Test programs that define malloc themselves keep it (nouserintercepts):
# their allocation faults must still happen. Forked children are checked
# too; the programs the tests start (fault drivers, df, packaging tools) are
# not.
MEMCHECK_OPTIONS := --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect --num-callers=30 --fullpath-after= \
  --soname-synonyms=somalloc=nouserintercepts

.PHONY: all build test test-normal test-asan test-tsan lint lint-format lint-tidy bench bench-build \
  demo install package memcheck fuzz long-runs check-long clean \
  packages-demo packages-test packages-lint

all: build

packages-demo:
	.ci/install-packages demo
packages-test:
	.ci/install-packages demo test
packages-lint:
	.ci/install-packages demo lint

# The generator writes the build directory's Makefile only once configuring
# has succeeded, so a configure that failed (a package missing) runs again
# on the next make, though it left a CMakeCache.txt behind.
$(BUILD)/Makefile: | packages-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: packages-test $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite, once as built and once under AddressSanitizer and
# UndefinedBehaviorSanitizer; the threaded tests under ThreadSanitizer.
test: test-normal test-asan test-tsan

test-normal: build
	cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure

test-asan: packages-test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug \
	  -DTECHSUPPORT_SANITIZE=address,undefined -DTECHSUPPORT_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(SANITIZED_TEST_JOBS) --output-on-failure

# clang-format as a dry run over our sources, and clang-tidy over every
# translation unit of the normal build (configured here when it is not
# yet); any finding fails. cmake/lint.sh says which files to fix and how.
lint: lint-format lint-tidy

lint-format: packages-lint
	cmake/lint.sh format

lint-tidy: packages-lint $(BUILD)/Makefile
	cmake/lint.sh tidy $(BUILD) $(JOBS)

test-tsan: packages-test
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTECHSUPPORT_SANITIZE=thread \
	  -DTECHSUPPORT_BENCH=OFF -DTECHSUPPORT_FUZZ=OFF $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threaded_suites
	cd $(TSAN_BUILD) && TSAN_OPTIONS=$(TSAN_RUN_OPTIONS) \
	  ctest -j $(TEST_JOBS) --output-on-failure -L '^threaded$$'

# The whole suite once under Valgrind memcheck, then the count of errors and
# leaks that are the library's own (none may be).
memcheck: build
	cd $(BUILD) && ctest -T memcheck -j $(JOBS) \
	  --overwrite MemoryCheckCommand=$(VALGRIND) \
	  --overwrite "MemoryCheckCommandOptions=$(MEMCHECK_OPTIONS)" \
	  --overwrite MemoryCheckSuppressionFile=$(CURDIR)/tests/reliability/memcheck.supp \
	  >memcheck.log 2>&1; status=$$?; tail -n 25 memcheck.log; \
	  $(CURDIR)/tests/reliability/memcheck_summary.sh Testing/Temporary && exit $$status

# Each fuzz target under libFuzzer for FUZZ_SECONDS (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer); what it finds lands in $(FUZZ_BUILD)/fuzz.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTECHSUPPORT_LIBFUZZER=ON -DTECHSUPPORT_TESTS=OFF -DTECHSUPPORT_BENCH=OFF $(CMAKE_ARGS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) cmake --build $(FUZZ_BUILD) -j $(JOBS) --target run_fuzzers

# The reliability suites at full size; each run prints its figures
# ("figure: ..."). Then the collection playbook over SSH against
# LONG_FLEET_DEVICES test devices.
long-runs: build
	cd $(BUILD) && TS_CRASH_ROUNDS=$(LONG_CRASH_ROUNDS) \
	  ctest -V --output-on-failure -R '^Crash\.' >long-crash.log 2>&1; status=$$?; \
	  grep -E 'figure:|Failure|tests passed' long-crash.log; exit $$status
	cd $(BUILD) && TS_LOAD_MODULES=$(LONG_LOAD_MODULES) TS_LOAD_BYTES=$(LONG_LOAD_BYTES) \
	  TS_LOAD_PACE_KBPS=$(LONG_LOAD_PACE_KBPS) TS_LOAD_OVERLOAD=1 \
	  ctest -V --output-on-failure -R '^Load\.' >long-load.log 2>&1; status=$$?; \
	  grep -E 'figure:|Failure|tests passed' long-load.log; exit $$status
	cd $(BUILD) && $(CURDIR)/$(BUILD)/tests/support/ts_private_root \
	  $(CURDIR)/tests/fleet/fleet_ansible_test.sh $(CURDIR)/$(BUILD)/tools/techsupport/techsupport \
	  $(CURDIR)/$(BUILD)/tools/techsupport/techsupport-example-module \
	  $(CURDIR)/$(BUILD)/tests/service/service_test_module $(CURDIR)/contrib/ansible \
	  $(LONG_FLEET_DEVICES) $(CURDIR)/$(BUILD)/test-scratch/fleet-ansible

check-long: memcheck fuzz long-runs

# The benchmarks are built in Release, where the compiler inlines most and
# warns differently from the test build; CI builds them (bench-build) so
# that a warning there cannot go unseen, and does not run them.
bench-build: packages-test
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTECHSUPPORT_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	cmake --build $(BENCH_BUILD) --target run_benchmarks

# Only the libraries, the tool and the example module, in a build directory
# of their own (no test, benchmark or fuzz target, so no GoogleTest); then a
# private service, three example modules and a basic, a detail and a match
# collection in a private root, and what came back.
$(DEMO_BUILD)/Makefile: | packages-demo
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTECHSUPPORT_TESTS=OFF \
	  -DTECHSUPPORT_BENCH=OFF -DTECHSUPPORT_FUZZ=OFF $(CMAKE_ARGS)

demo: packages-demo $(DEMO_BUILD)/Makefile
	cmake --build $(DEMO_BUILD) -j $(JOBS)
	$(DEMO_BUILD)/tools/techsupport/techsupport demo

# What the demo builds (the libraries, the tool, the example module), from
# the demo's build directory: only the demo's packages, no test build.
install: packages-demo $(DEMO_BUILD)/Makefile
	cmake --build $(DEMO_BUILD) -j $(JOBS)
	cmake --install $(DEMO_BUILD) --prefix $(PREFIX)

package: build
	cpack -G DEB --config $(BUILD)/CPackConfig.cmake -B $(abspath $(PACKAGE_DIR))

clean:
	rm -rf $(BUILD) $(DEMO_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
