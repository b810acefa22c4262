# The driver executable end to end: simulated driver manager, device broker and bus.
if(TARGET drv_tools AND TARGET drv_services)
  driver_test(connector_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/connector_e2e_test.cc
    DEPS drv_testsupport PahoMqttCpp::paho-mqttpp3
    LABELS integration
    TIMEOUT 600)
  add_dependencies(connector_e2e_test driver-manager-sim mqtt-driver)
endif()
