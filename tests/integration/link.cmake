# The driver-manager link against a real gRPC server (the simulated driver manager), and the
# driver logs against a real bus (mosquitto).
if(TARGET drv_tools AND TARGET drv_services)
  driver_test(link_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_test.cc
    DEPS drv_sdk_driver drv_services drv_tools drv_testsupport
    LABELS integration
    TIMEOUT 600)

  driver_test(link_sim_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_sim_test.cc
    DEPS drv_sdk_driver drv_services drv_testsupport PkgConfig::HTTPLIB
    LABELS integration
    TIMEOUT 600)
  add_dependencies(link_sim_integration_test driver-manager-sim)
endif()

driver_test(driverlog_bus_integration_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driverlog_bus_test.cc
  DEPS drv_sdk_driver drv_mq drv_testsupport
  LABELS integration
  TIMEOUT 300)
