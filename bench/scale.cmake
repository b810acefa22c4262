# Many tables on one broker: the driver's threads and memory at rest and a spread load
# (scale_bench --help). Starts the driver executable.
if(TARGET drv_tools AND TARGET drv_testsupport)
  add_executable(scale_bench ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cc)
  target_link_libraries(scale_bench PRIVATE drv_tools drv_testsupport
                        PahoMqttCpp::paho-mqttpp3 nlohmann_json::nlohmann_json Threads::Threads)
  set_target_properties(scale_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  if(TARGET mqtt-driver)
    add_dependencies(scale_bench mqtt-driver)
  endif()
endif()
