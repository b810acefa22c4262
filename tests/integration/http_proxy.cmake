# Script debugging through the link: the simulated driver manager in process, the connector,
# and a real mosquitto for its model clients.
if(TARGET drv_tools AND TARGET drv_services)
  driver_test(http_proxy_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_proxy_test.cc
    DEPS drv_sdk_driver drv_services drv_tools drv_testsupport
    LABELS integration
    TIMEOUT 600)
  # SpiderMonkey is not instrumented and keeps its runtime for the process's life.
  set_tests_properties(http_proxy_integration_test PROPERTIES ENVIRONMENT_MODIFICATION
    "ASAN_OPTIONS=set:detect_leaks=0:allow_user_segv_handler=1:handle_segv=0:detect_stack_use_after_return=0")
endif()
