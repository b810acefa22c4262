# Point reporting: WritePoints end to end into an in-memory bus, and its two main costs.
if(TARGET benchmark::benchmark)
  add_executable(data_bench ${CMAKE_CURRENT_LIST_DIR}/data/points_bench.cc)
  target_link_libraries(data_bench PRIVATE drv_sdk_driver drv_convert drv_numberx drv_logger
                        benchmark::benchmark)
  set_target_properties(data_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
