# Commands through the driver executable, with the simulated driver manager in process and a
# device that answers on a real mosquitto. A program that prints a report (command_bench --help).
if(TARGET drv_tools AND TARGET drv_testsupport)
  add_executable(command_bench ${CMAKE_CURRENT_LIST_DIR}/command_bench.cc)
  target_link_libraries(command_bench PRIVATE drv_tools drv_testsupport
                        PahoMqttCpp::paho-mqttpp3 nlohmann_json::nlohmann_json Threads::Threads)
  set_target_properties(command_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  if(TARGET mqtt-driver)
    add_dependencies(command_bench mqtt-driver)
  endif()
endif()

# The cost of one response message: a fresh script VM and ResponseHandle (Google Benchmark).
if(TARGET benchmark::benchmark AND TARGET drv_services)
  add_executable(response_bench ${CMAKE_CURRENT_LIST_DIR}/response_bench.cc)
  target_link_libraries(response_bench PRIVATE drv_services benchmark::benchmark)
  set_target_properties(response_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
