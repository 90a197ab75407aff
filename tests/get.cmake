# tarvel-get: its pure parts, and the program end to end against a server on loopback.
tarvel_unit_test(get_core_test get_core_test.cc)
target_link_libraries(get_core_test PRIVATE tarvel_get_core)

add_executable(get_e2e_test get_e2e_test.cc get_http_server.cc e2e_support.cc)
target_link_libraries(get_e2e_test PRIVATE GTest::gtest_main util)
target_compile_definitions(get_e2e_test PRIVATE
  TARVEL_GET_PATH="$<TARGET_FILE:tarvel-get>"
  TARVEL_VIEWER_PATH="$<TARGET_FILE:tarvel-viewer>"
  TARVEL_FAKE_PARENT_PATH="$<TARGET_FILE:fake_parent>"
  TARVEL_DECODE_PATH="$<TARGET_FILE:tarvel-decode>")
add_dependencies(get_e2e_test tarvel-get tarvel-viewer)
gtest_discover_tests(get_e2e_test DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS x11 RUN_SERIAL TRUE TIMEOUT 300 ENVIRONMENT "${TARVEL_X11_ENV}")
