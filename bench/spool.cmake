# The bus spool: throughput with and without it, a long bus outage, replay rate, memory.
if(TARGET PahoMqttCpp::paho-mqttpp3)
  add_executable(spool_bench ${CMAKE_CURRENT_LIST_DIR}/spool_bench.cc)
  target_link_libraries(spool_bench PRIVATE drv_mq drv_testsupport PahoMqttCpp::paho-mqttpp3)
  set_target_properties(spool_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
