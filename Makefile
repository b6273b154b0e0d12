# Convenience wrapper over CMake. `make run` builds and runs the profiler,
# `make test` builds and runs the tests, `make bench [CPU=n]` runs the
# benchmarks pinned to one CPU, `make firmware` builds the Cortex-M7 firmware
# and runs it under QEMU; all install missing packages first.

BUILD ?= build
CMAKE_ARGS ?=
RUN_PACKAGES := cmake ninja-build g++ make libeigen3-dev nlohmann-json3-dev
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev

FIRMWARE_PACKAGES := gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib \
                     qemu-system-arm

.PHONY: run test bench firmware deps-run deps-test clean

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

deps-run:
	./scripts/install-deps.sh $(RUN_PACKAGES)

deps-test:
	./scripts/install-deps.sh $(TEST_PACKAGES)

clean:
	rm -rf $(BUILD)
