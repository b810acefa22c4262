# Publish throughput of the bus clients against local brokers.
if(TARGET benchmark::benchmark)
  add_executable(bus_bench ${CMAKE_CURRENT_LIST_DIR}/bus_bench.cc)
  target_link_libraries(bus_bench PRIVATE drv_mq drv_testsupport PahoMqttCpp::paho-mqttpp3
    benchmark::benchmark)
  set_target_properties(bus_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
