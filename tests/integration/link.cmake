# The driver-manager link against a real gRPC server (the simulated driver manager).
if(TARGET drv_tools AND TARGET drv_services)
  driver_test(link_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_test.cc
    DEPS drv_sdk_driver drv_services drv_tools drv_testsupport
    LABELS integration
    TIMEOUT 600)
  target_include_directories(link_integration_test PRIVATE ${PROJECT_BINARY_DIR}/gen)
endif()
