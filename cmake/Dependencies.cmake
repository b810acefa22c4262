# Every library comes from Debian's packages (make deps installs them). Each one is REQUIRED:
# a missing package stops the configuration at once, with its name.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost REQUIRED)
# Header-only JSON Schema validator (Debian's libvalijson-dev), used with its nlohmann adapter.
find_package(valijson REQUIRED)
# Paho C++ (tools and test peers only) ships CMake config files.
find_package(PahoMqttCpp REQUIRED)

pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
# Debian builds cpp-httplib as a shared library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# The real peers the tests start (found on PATH at run time; checked here so that a missing
# broker package is named now, not as a failing test later).
find_program(MOSQUITTO_PROGRAM mosquitto PATHS /usr/sbin REQUIRED)
find_program(RABBITMQ_SERVER_PROGRAM rabbitmq-server PATHS /usr/sbin REQUIRED)
