# Recording end to end: a real capture on a private PulseAudio server, the
# fake service, the worker and the recovery after a SIGKILL (tests/e2e).
if(SORVALEN_DESKTOP)
  # Call detection's desktop lists: the X11 window list and PulseAudio's
  # recording streams (platform/call_probe.h).
  pkg_check_modules(X11_CALLS REQUIRED IMPORTED_TARGET x11 xres)
  add_library(sorvalen_platform_calls STATIC
    ${CMAKE_SOURCE_DIR}/src/platform/linux/x11_window_list.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/linux/pulse_input_processes.cpp)
  target_link_libraries(sorvalen_platform_calls
    PUBLIC sorvalen_core sorvalen_platform_pulse PkgConfig::X11_CALLS
    PRIVATE sorvalen_warnings)

  # A Teams-like call window on a private X server turns call_active on and off.
  add_executable(sorvalen_call_detect_x11 ${CMAKE_SOURCE_DIR}/tests/e2e/call_detect_x11_test.cpp)
  target_include_directories(sorvalen_call_detect_x11 PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(sorvalen_call_detect_x11 PRIVATE sorvalen_platform_calls sorvalen_warnings GTest::gtest_main)
  add_test(NAME recording.call_detect_x11
    COMMAND xvfb-run -a $<TARGET_FILE:sorvalen_call_detect_x11>)
  set_tests_properties(recording.call_detect_x11 PROPERTIES LABELS "gui" TIMEOUT 120)

  add_executable(sorvalen_recording_e2e ${CMAKE_SOURCE_DIR}/tests/e2e/recording_e2e_test.cpp)
  target_include_directories(sorvalen_recording_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(sorvalen_recording_e2e PRIVATE
    sorvalen_platform_pulse sorvalen_fake_service sorvalen_warnings GTest::gtest)
  target_compile_definitions(sorvalen_recording_e2e PRIVATE SORVALEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME recording.e2e COMMAND sorvalen_recording_e2e)
  set_tests_properties(recording.e2e PROPERTIES LABELS "audio;e2e" TIMEOUT 600 PROCESSORS 4)
  # The same run on a private PipeWire with its PulseAudio server.
  add_test(NAME recording.e2e.pipewire COMMAND sorvalen_recording_e2e)
  set_tests_properties(recording.e2e.pipewire PROPERTIES LABELS "audio;e2e" TIMEOUT 600 PROCESSORS 4
    ENVIRONMENT SORVALEN_SOUND_SERVER=pipewire)
endif()

if(SORVALEN_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(sorvalen_bench_live ${CMAKE_SOURCE_DIR}/bench/live_bench.cpp)
  target_link_libraries(sorvalen_bench_live PRIVATE sorvalen_core sorvalen_warnings benchmark::benchmark)
  # The wait after a call, against the fake service.
  add_executable(sorvalen_bench_wait_after_call ${CMAKE_SOURCE_DIR}/bench/wait_after_call_bench.cpp)
  target_link_libraries(sorvalen_bench_wait_after_call PRIVATE
    sorvalen_core sorvalen_fake_service sorvalen_warnings benchmark::benchmark)
endif()
