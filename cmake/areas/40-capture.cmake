# Audio capture: the PulseAudio implementation of platform/audio_system.h and
# its test against a private PulseAudio server. The capture modules themselves
# (src/capture, src/platform/fake) are in sorvalen_core.
if(SORVALEN_DESKTOP)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

  add_library(sorvalen_platform_pulse STATIC
    ${CMAKE_SOURCE_DIR}/src/platform/linux/pulse_connection.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/linux/pulse_audio_system.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/linux/pulse_playback.cpp)
  target_link_libraries(sorvalen_platform_pulse
    PUBLIC sorvalen_core PkgConfig::PULSE
    PRIVATE sorvalen_warnings)

  # Real captures through a private sound server (tests/capture/pulse_rig.sh).
  add_executable(sorvalen_capture_tests ${CMAKE_SOURCE_DIR}/tests/capture/pulse_capture_test.cpp)
  target_include_directories(sorvalen_capture_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(sorvalen_capture_tests PRIVATE sorvalen_platform_pulse sorvalen_warnings GTest::gtest_main)
  # An effects program for the rig: one client that records an output's
  # monitor and plays what it hears on another output.
  add_executable(sorvalen_rig_bridge ${CMAKE_SOURCE_DIR}/tests/capture/rig_bridge.cpp)
  target_link_libraries(sorvalen_rig_bridge PRIVATE PkgConfig::PULSE sorvalen_warnings)
  add_dependencies(sorvalen_capture_tests sorvalen_rig_bridge)
  # A sound card on a clock of its own: reads an output's pipe at a fixed pace.
  add_executable(sorvalen_rig_slow_reader ${CMAKE_SOURCE_DIR}/tests/capture/rig_slow_reader.cpp)
  target_link_libraries(sorvalen_rig_slow_reader PRIVATE sorvalen_warnings)
  add_dependencies(sorvalen_capture_tests sorvalen_rig_slow_reader)
  # A witness of what a source played and when, for the tests to judge by.
  add_executable(sorvalen_rig_reference ${CMAKE_SOURCE_DIR}/tests/capture/rig_reference.cpp)
  target_link_libraries(sorvalen_rig_reference PRIVATE PkgConfig::PULSE sorvalen_warnings)
  add_dependencies(sorvalen_capture_tests sorvalen_rig_reference)
  target_compile_definitions(sorvalen_capture_tests PRIVATE
    SORVALEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    SORVALEN_RIG_BRIDGE="$<TARGET_FILE:sorvalen_rig_bridge>"
    SORVALEN_RIG_SLOW_READER="$<TARGET_FILE:sorvalen_rig_slow_reader>"
    SORVALEN_RIG_REFERENCE="$<TARGET_FILE:sorvalen_rig_reference>")
  add_test(NAME capture.pulse COMMAND sorvalen_capture_tests)
  set_tests_properties(capture.pulse PROPERTIES LABELS audio TIMEOUT 900 PROCESSORS 4 COST 400)
  # The same tests on a private PipeWire with its PulseAudio server (Debian 12's desktop default).
  # They run alone: beside another suite that plays sound, the mix of the outputs now and then
  # gets a hole of 5-10 ms on PipeWire while outputs come and go.
  add_test(NAME capture.pipewire COMMAND sorvalen_capture_tests)
  set_tests_properties(capture.pipewire PROPERTIES LABELS audio TIMEOUT 900 RUN_SERIAL TRUE
    ENVIRONMENT SORVALEN_SOUND_SERVER=pipewire)
endif()
