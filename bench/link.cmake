# Round trip of a run request through the driver-manager link.
if(TARGET benchmark::benchmark AND TARGET drv_tools)
  add_executable(link_bench ${CMAKE_CURRENT_LIST_DIR}/link_bench.cc)
  target_link_libraries(link_bench PRIVATE drv_sdk_driver drv_tools benchmark::benchmark)
  set_target_properties(link_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
