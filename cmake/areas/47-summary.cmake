# A summary end to end: the summarize_session command through the dispatcher
# against the fake service run as its own program (tests/e2e).
add_executable(sorvalen_summary_e2e ${CMAKE_SOURCE_DIR}/tests/e2e/summary_e2e_test.cpp)
target_include_directories(sorvalen_summary_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(sorvalen_summary_e2e PRIVATE sorvalen_core sorvalen_warnings GTest::gtest_main)
target_compile_definitions(sorvalen_summary_e2e PRIVATE
  SORVALEN_FAKE_SERVICE="$<TARGET_FILE:sorvalen_fake_service_bin>")
add_dependencies(sorvalen_summary_e2e sorvalen_fake_service_bin)
add_test(NAME summary.e2e COMMAND sorvalen_summary_e2e)
set_tests_properties(summary.e2e PROPERTIES LABELS e2e TIMEOUT 120)
