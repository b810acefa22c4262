# make deps   install every Debian package the project needs (idempotent, quick when present)
# make build  configure and build into build/ (build/bin/mqtt-driver)
# make test   build and run all tests, then again under AddressSanitizer + UBSan
# make demo   run the driver on embedded defaults, with local peers
# make bench  build and run the benchmarks
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

APT_PACKAGES := build-essential cmake ninja-build ccache pkg-config git \
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev \
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc \
  libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev librdkafka-dev \
  libmozjs-102-dev libyaml-cpp-dev libboost-dev libre2-dev libzip-dev zlib1g-dev \
  uuid-dev libcpp-httplib-dev libvalijson-dev libssl-dev openssl curl \
  mosquitto mosquitto-clients rabbitmq-server procps

.PHONY: deps build build-asan test test-fast demo bench clean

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

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSANITIZE=address,undefined $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --repeat until-pass:2
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) --repeat until-pass:2

# The plain build's tests only: the quick loop while developing.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --repeat until-pass:2

demo: build
	@bash tools/demo.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
