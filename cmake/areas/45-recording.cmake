# Recording end to end: a real capture on a private PulseAudio server, the
# fake service, the worker and the recovery after a SIGKILL (tests/e2e).
if(SORVALEN_DESKTOP)
  add_executable(sorvalen_recording_e2e ${CMAKE_SOURCE_DIR}/tests/e2e/recording_e2e_test.cpp)
  target_include_directories(sorvalen_recording_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(sorvalen_recording_e2e PRIVATE
    sorvalen_platform_pulse sorvalen_fake_service sorvalen_warnings GTest::gtest)
  target_compile_definitions(sorvalen_recording_e2e PRIVATE SORVALEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME recording.e2e COMMAND sorvalen_recording_e2e)
  set_tests_properties(recording.e2e PROPERTIES LABELS "audio;e2e" TIMEOUT 600 RUN_SERIAL TRUE)
endif()

if(SORVALEN_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(sorvalen_bench_live ${CMAKE_SOURCE_DIR}/bench/live_bench.cpp)
  target_link_libraries(sorvalen_bench_live PRIVATE sorvalen_core sorvalen_warnings benchmark::benchmark)
endif()
