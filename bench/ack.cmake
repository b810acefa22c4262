# When a device connection acknowledges inbound QoS 1: on arrival or when a worker takes it.
if(TARGET benchmark::benchmark)
  add_executable(ack_bench ${CMAKE_CURRENT_LIST_DIR}/ack_bench.cc)
  target_link_libraries(ack_bench PRIVATE drv_mqttc drv_base drv_testsupport benchmark::benchmark)
  set_target_properties(ack_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
