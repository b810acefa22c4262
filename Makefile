# make deps   install every Debian package the project needs (idempotent, quick when present)
# make build  configure and build everything into build/ (build/bin/mqtt-driver, tests, benchmarks)
# make test   check the layout (clang-format), build and run all tests, then again under AddressSanitizer + UBSan; the MQTT
#             connection's tests under ThreadSanitizer and a short run of its fuzz target
# make fuzz   fuzz what a broker sends to the MQTT connection for FUZZ_TIME seconds
# make demo   build only the programs the demo runs, then run the driver with local peers
# make bench  build the benchmarks (and the programs they start) and run them
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 600
# The tests run under ThreadSanitizer: the MQTT connection's and the connector's, whose
# threads meet on it. Only these targets are built in that directory.
TSAN_TESTS := mqttc_test connector_test
# The programs tools/demo.sh starts: the driver, the simulated driver manager, the sample
# device publisher and the bus watcher.
DEMO_TARGETS := mqtt-driver driver-manager-sim device-sim bus-watch
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

APT_PACKAGES := build-essential cmake ninja-build ccache pkg-config git \
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev \
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc \
  libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev librdkafka-dev \
  libmozjs-102-dev libyaml-cpp-dev libboost-dev libre2-dev libzip-dev zlib1g-dev \
  uuid-dev libcpp-httplib-dev libvalijson-dev libssl-dev openssl curl \
  mosquitto mosquitto-clients rabbitmq-server procps clang-14 clang-format-14 libfuzzer-14-dev \
  libsqlite3-dev

.PHONY: deps format-check build build-demo build-bench build-asan build-tsan build-fuzz test test-tsan test-fuzz fuzz test-fast demo bench clean

deps:
	@missing=$$(for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	fi
	@# Debian's broker packages start their services on install; tests start their own.
	@-systemctl disable --now mosquitto rabbitmq-server >/dev/null 2>&1 || true
	@command -v node >/dev/null && command -v npm >/dev/null || { \
	  export DEBIAN_FRONTEND=noninteractive; apt-get install -y -q --no-install-recommends nodejs npm; }

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# Sanitizer builds carry line tables only (-g1): all a report's stack needs, and each unit
# compiles about a fifth faster than with full debug information.
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DSANITIZE=address,undefined $(CMAKE_FLAGS)

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DSANITIZE=thread $(CMAKE_FLAGS)

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DSANITIZE=address,undefined -DFUZZ=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

# The benchmark programs and whatever they start (the driver) only.
build-bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

# Only the tests (and the programs they start) are run under the sanitizers.
build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target all_tests

build-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)

build-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target mqttc_fuzz

# No repeat on failure: a test that fails once in ten runs is a bug in the test or in the code.
test: format-check build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan test-fuzz

# Libraries we do not build are not instrumented: tests/tsan.supp names each and why.
test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_TESTS)))$$'

# New inputs go to a corpus of the build directory; the seeds in the tests tree stay as they are.
test-fuzz: build-fuzz
	mkdir -p $(FUZZ_BUILD)/corpus
	$(FUZZ_BUILD)/fuzz/mqttc_fuzz -max_total_time=30 -print_final_stats=1 \
	  $(FUZZ_BUILD)/corpus tests/sdk/conn/mqttc/fuzz_corpus

fuzz: build-fuzz
	mkdir -p $(FUZZ_BUILD)/corpus
	$(FUZZ_BUILD)/fuzz/mqttc_fuzz -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
	  $(FUZZ_BUILD)/corpus tests/sdk/conn/mqttc/fuzz_corpus

# The plain build's tests only: the quick loop while developing.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build-demo
	@bash tools/demo.sh $(BUILD)

bench: build-bench
	@bash bench/run.sh $(BUILD)

# Lists the C++ files of the tree whose layout differs from .clang-format (fails when any does).
CLANG_FORMAT ?= clang-format-14
format-check: deps
	@files=$$(git ls-files '*.cc' '*.h' | xargs $(CLANG_FORMAT) --dry-run 2>&1 | \
	  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u); \
	if [ -n "$$files" ]; then echo "not formatted (run $(CLANG_FORMAT) -i on them):"; echo "$$files"; exit 1; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
