# Every library comes from Debian's packages (make deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost REQUIRED)
# Header-only JSON Schema validator (Debian's libvalijson-dev), used with its nlohmann adapter.
find_package(valijson REQUIRED)

pkg_check_modules(GRPCPP IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF IMPORTED_TARGET protobuf)
pkg_check_modules(RE2 IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(RDKAFKA IMPORTED_TARGET rdkafka)
pkg_check_modules(RABBITMQ IMPORTED_TARGET librabbitmq)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MOZJS IMPORTED_TARGET mozjs-102)

find_program(PROTOC protoc)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin)

# Paho C++ ships CMake config files; Paho C too.
find_package(PahoMqttCpp QUIET)

# Debian builds cpp-httplib as a shared library.
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
