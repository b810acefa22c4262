# The driver executable end to end: simulated driver manager, device broker and bus.
if(TARGET drv_tools AND TARGET drv_services)
  driver_test(connector_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/connector_e2e_test.cc
    DEPS drv_testsupport PahoMqttCpp::paho-mqttpp3
    LABELS integration
    TIMEOUT 600)
  add_dependencies(connector_e2e_test driver-manager-sim mqtt-driver)
endif()
# Commands through the driver executable: the manager's run requests, a device on a real
# mosquitto that answers, the waits and re-sends.
if(TARGET drv_tools AND TARGET drv_services)
  driver_test(command_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_e2e_test.cc
    DEPS drv_tools drv_testsupport PahoMqttCpp::paho-mqttpp3
    LABELS integration
    TIMEOUT 600)
  add_dependencies(command_e2e_test mqtt-driver)
endif()
# Instance mode through the driver executable: one connection for every table, points on the
# bus with the table the host finds, commands by table, re-sends with no response path.
if(TARGET drv_tools AND TARGET drv_services)
  driver_test(instance_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_e2e_test.cc
    DEPS drv_tools drv_testsupport PahoMqttCpp::paho-mqttpp3
    LABELS integration
    TIMEOUT 600)
  add_dependencies(instance_e2e_test mqtt-driver)
endif()
