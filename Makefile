# Convenience wrapper over CMake. `make run` builds and runs the profiler,
# `make test` builds and runs the tests, `make bench [CPU=n]` runs the
# benchmarks pinned to one CPU, `make firmware` builds the Cortex-M7 firmware,
# runs it under QEMU and compares its closed loop with the host's to the bit, `make python` builds the Python module and runs its
# tests; all install missing packages first.
#
# PROBLEM=path/to/file.json (relative to this directory, or absolute) makes
# every target build and run that problem, each in a build directory of its
# own named after the file (build-mine, build-fw-mine, ...). A test whose
# premise the problem lacks (bounds that bind, a feasible start, ...) is
# skipped, and the targets that run tests list each such skip with its
# reason after ctest.

PROBLEM ?=
ifneq ($(strip $(PROBLEM)),)
PROBLEM_FILE := $(abspath $(PROBLEM))
ifeq ($(wildcard $(PROBLEM_FILE)),)
$(error PROBLEM=$(PROBLEM): no such file)
endif
SUFFIX := -$(basename $(notdir $(PROBLEM_FILE)))
endif
# Always passed, so that a build directory never keeps a problem from an
# earlier run; CMAKE_ARGS come after it and may still override it.
PROBLEM_ARG := -DVESK_PROBLEM=$(PROBLEM_FILE)

BUILD ?= build$(SUFFIX)
CMAKE_ARGS ?=
RUN_PACKAGES := cmake ninja-build g++ make libeigen3-dev nlohmann-json3-dev
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev

PYTHON_PACKAGES := $(TEST_PACKAGES) pybind11-dev python3-dev python3-numpy python3-scipy \
                   python3-distributed python3-tqdm \
                   python3-cvxopt python3-pytest python3-matplotlib

FIRMWARE_PACKAGES := gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib \
                     qemu-system-arm

.PHONY: run test bench firmware python deps-run deps-test clean

run: deps-run
	cmake -S . -B $(BUILD) -G Ninja -DBUILD_TESTING=OFF $(PROBLEM_ARG) $(CMAKE_ARGS)
	cmake --build $(BUILD) --target vesk_profile
	$(BUILD)/vesk_profile

# ctest, then the skips' reasons, then ctest's exit status.
run_tests = ctest --test-dir $(1) --output-on-failure $(2); status=$$?; \
            ./scripts/skip-reasons.sh $(1); exit $$status

test: deps-test
	cmake -S . -B $(BUILD) -G Ninja -DBUILD_TESTING=ON $(PROBLEM_ARG) $(CMAKE_ARGS)
	cmake --build $(BUILD)
	$(call run_tests,$(BUILD))

bench: deps-test
	./scripts/install-deps.sh libbenchmark-dev util-linux
	BENCH_BUILD=build-bench$(SUFFIX) BENCH_CMAKE_ARGS="$(PROBLEM_ARG) $(CMAKE_ARGS)" \
	  ./bench/run.sh $(CPU)

# The Cortex-M7 firmware under QEMU: its self-checks, then its closed loop
# (the controller the README recommends) against the host's twin, built in
# the reference mode so that both must print the same bits; the transcript
# is printed either way.
FIRMWARE_BUILD := build-firmware$(SUFFIX)
FIRMWARE_RUN := $(FIRMWARE_BUILD)/tests/arm-none-eabi.cmake/firmware_run.txt
firmware: deps-test
	./scripts/install-deps.sh $(FIRMWARE_PACKAGES)
	cmake -S . -B $(FIRMWARE_BUILD) -G Ninja -DBUILD_TESTING=ON -DVESK_REFERENCE_FP=ON \
	  $(PROBLEM_ARG) $(CMAKE_ARGS)
	cmake --build $(FIRMWARE_BUILD) --target vesk_closed_loop
	rm -f $(FIRMWARE_RUN)
	ctest --test-dir $(FIRMWARE_BUILD) --output-on-failure -R '^Firmware\.runs_under_qemu'; \
	  status=$$?; \
	  if [ -f $(FIRMWARE_RUN) ]; then echo "== the firmware's transcript"; cat $(FIRMWARE_RUN); fi; \
	  exit $$status

# The Python module and its tests, with Debian's interpreter and packages.
python: deps-test
	./scripts/install-deps.sh $(PYTHON_PACKAGES)
	cmake -S . -B build-py$(SUFFIX) -G Ninja -DVESK_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 \
	  -DVESK_BUILD_BENCHMARKS=ON $(PROBLEM_ARG) $(CMAKE_ARGS)
	cmake --build build-py$(SUFFIX)
	$(call run_tests,build-py$(SUFFIX),-R python)

deps-run:
	./scripts/install-deps.sh $(RUN_PACKAGES)

deps-test:
	./scripts/install-deps.sh $(TEST_PACKAGES)

clean:
	rm -rf $(BUILD)
