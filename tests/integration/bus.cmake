# Message bus clients against real peers: mosquitto, rabbitmq-server, librdkafka's mock cluster.
driver_test(bus_mqtt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_mqtt_test.cc
  DEPS drv_mq drv_testsupport PahoMqttCpp::paho-mqttpp3 LABELS integration TIMEOUT 600)
driver_test(bus_kafka_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_kafka_test.cc
  DEPS drv_mq drv_testsupport LABELS integration TIMEOUT 600)
driver_test(bus_rabbit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_rabbit_test.cc
  DEPS drv_mq drv_testsupport LABELS integration TIMEOUT 600)

# Readiness of the whole process on a RabbitMQ bus (the driver, rabbitmq-server, the simulated
# driver manager).
driver_test(readiness_rabbit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/readiness_rabbit_test.cc
  DEPS drv_testsupport PkgConfig::HTTPLIB LABELS integration TIMEOUT 600)
add_dependencies(readiness_rabbit_test mqtt-driver driver-manager-sim)
