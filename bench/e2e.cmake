# End-to-end harness: device broker -> driver (build/bin/mqtt-driver) -> bus broker, with the
# simulated driver manager in process. Not a Google Benchmark and not a test: a program that
# starts its peers and prints a report (see e2e_bench --help).
if(TARGET drv_tools AND TARGET drv_nodelay AND TARGET drv_mq AND TARGET drv_testsupport)
  add_executable(e2e_bench ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cc)
  target_link_libraries(e2e_bench PRIVATE drv_tools drv_nodelay drv_mq drv_mqttc drv_model drv_testsupport
                        PahoMqttCpp::paho-mqttpp3 nlohmann_json::nlohmann_json Threads::Threads)
  set_target_properties(e2e_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  # The harness runs the driver; build it with the harness.
  if(TARGET mqtt-driver)
    add_dependencies(e2e_bench mqtt-driver)
  endif()
endif()
