# Convenience wrapper over CMake. `make run` builds and runs the profiler,
# `make test` builds and runs the tests, `make bench [CPU=n]` runs the
# benchmarks pinned to one CPU, `make firmware` builds the Cortex-M7 firmware
# and runs it under QEMU, `make python` builds the Python module and runs its
# tests; all install missing packages first.

BUILD ?= build
CMAKE_ARGS ?=
RUN_PACKAGES := cmake ninja-build g++ make libeigen3-dev nlohmann-json3-dev
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev

PYTHON_PACKAGES := $(TEST_PACKAGES) pybind11-dev python3-dev python3-numpy python3-scipy \
                   python3-cvxopt python3-pytest python3-matplotlib

FIRMWARE_PACKAGES := gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib \
                     qemu-system-arm

.PHONY: run test bench firmware python deps-run deps-test clean

run: deps-run
	cmake -S . -B $(BUILD) -G Ninja -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD) --target vesk_profile
	$(BUILD)/vesk_profile

test: deps-test
	cmake -S . -B $(BUILD) -G Ninja -DBUILD_TESTING=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)
	cd $(BUILD) && ctest --output-on-failure

bench: deps-test
	./scripts/install-deps.sh libbenchmark-dev util-linux
	./bench/run.sh $(CPU)

# The Cortex-M7 firmware, run once under QEMU.
firmware: deps-run
	./scripts/install-deps.sh $(FIRMWARE_PACKAGES)
	cmake -S . -B build-fw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake
	cmake --build build-fw
	cd build-fw && ctest --output-on-failure

# The Python module and its tests, with Debian's interpreter and packages.
python: deps-test
	./scripts/install-deps.sh $(PYTHON_PACKAGES)
	cmake -S . -B build-py -G Ninja -DVESK_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 \
	  -DVESK_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build build-py
	cd build-py && ctest --output-on-failure -R python

deps-run:
	./scripts/install-deps.sh $(RUN_PACKAGES)

deps-test:
	./scripts/install-deps.sh $(TEST_PACKAGES)

clean:
	rm -rf $(BUILD)
