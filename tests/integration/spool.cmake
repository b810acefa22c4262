# The bus spool against real peers; spool_publisher is the process the tests kill and restart.
add_executable(spool_publisher ${CMAKE_CURRENT_LIST_DIR}/spool_publisher.cc)
target_include_directories(spool_publisher PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(spool_publisher PRIVATE drv_mq)
set_target_properties(spool_publisher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
driver_test(spool_mqtt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spool_mqtt_test.cc
  DEPS drv_mq drv_testsupport PahoMqttCpp::paho-mqttpp3 LABELS integration TIMEOUT 600)
add_dependencies(spool_mqtt_test spool_publisher)
driver_test(spool_kafka_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spool_kafka_test.cc
  DEPS drv_mq drv_testsupport LABELS integration TIMEOUT 300)
driver_test(spool_rabbit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spool_rabbit_test.cc
  DEPS drv_mq drv_testsupport PkgConfig::RABBITMQ LABELS integration TIMEOUT 300)
# The driver executable with the spool: started without the bus, killed during an outage.
if(TARGET drv_tools AND TARGET drv_services)
  driver_test(spool_driver_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spool_driver_e2e_test.cc
    DEPS drv_testsupport PahoMqttCpp::paho-mqttpp3 PkgConfig::HTTPLIB LABELS integration
    TIMEOUT 600)
  add_dependencies(spool_driver_e2e_test driver-manager-sim mqtt-driver)
endif()
