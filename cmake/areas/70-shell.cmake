# Desktop shell: the embedded front-end (Brotli at build time, decompressed per
# request), the GTK3 + WebKitGTK platform library, and the shell's tests.

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
target_link_libraries(sorvalen_core PRIVATE PkgConfig::BROTLI)

# ---- embedded files: a host tool writes the table as a C++ source ----
add_executable(sorvalen_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(sorvalen_embed_assets PRIVATE PkgConfig::BROTLI sorvalen_warnings)

# sorvalen_embed_folder(<library> <folder> <function>): a static library whose
# generated source defines `const assets::Table& <function>()` over every file
# of <folder>. The tool runs at every build and rewrites its output only when
# the folder's contents changed.
function(sorvalen_embed_folder library folder function)
  set(out ${CMAKE_BINARY_DIR}/generated/${library}.cpp)
  add_custom_target(${library}_generate
    COMMAND sorvalen_embed_assets ${folder} ${out} ${function}
    BYPRODUCTS ${out}
    DEPENDS sorvalen_embed_assets
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${library} STATIC ${out})
  add_dependencies(${library} ${library}_generate)
  target_link_libraries(${library} PUBLIC sorvalen_core)
endfunction()

# The assets of the tests: a fixture folder with a page, a nested page and a font.
sorvalen_embed_folder(sorvalen_test_assets ${CMAKE_SOURCE_DIR}/tests/fixtures/assets
  sorvalen::assets::test_fixture_assets)
target_link_libraries(sorvalen_tests PRIVATE sorvalen_test_assets)

if(SORVALEN_DESKTOP)
  # The front-end: the ui build when the ui area provides it, else a minimal page.
  if(TARGET sorvalen_ui)
    if(NOT DEFINED SORVALEN_UI_DIST)
      set(SORVALEN_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
    endif()
    sorvalen_embed_folder(sorvalen_ui_assets ${SORVALEN_UI_DIST} sorvalen::assets::embedded_ui)
    add_dependencies(sorvalen_ui_assets_generate sorvalen_ui)
  else()
    sorvalen_embed_folder(sorvalen_ui_assets ${CMAKE_SOURCE_DIR}/src/app/fallback_page
      sorvalen::assets::embedded_ui)
  endif()

  pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
  file(GLOB SORVALEN_PLATFORM_LINUX_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/platform/linux/gtk_*.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/linux/single_instance_linux.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/linux/autostart_linux.cpp)
  add_library(sorvalen_platform_linux STATIC ${SORVALEN_PLATFORM_LINUX_SOURCES})
  target_link_libraries(sorvalen_platform_linux
    PUBLIC sorvalen_core sorvalen_ui_assets
    PRIVATE PkgConfig::GTK_WEBKIT sorvalen_warnings)
  if(TARGET sorvalen_platform_pulse)
    target_link_libraries(sorvalen_platform_linux PUBLIC sorvalen_platform_pulse)
  endif()

  # Tests of the platform library (no display needed).
  file(GLOB SORVALEN_SHELL_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/*_test.cpp)
  add_executable(sorvalen_shell_tests ${SORVALEN_SHELL_TESTS})
  target_include_directories(sorvalen_shell_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(sorvalen_shell_tests PRIVATE sorvalen_platform_linux sorvalen_warnings GTest::gmock_main)
  gtest_discover_tests(sorvalen_shell_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS desktop)

  # The real app under a private X server and session bus.
  add_test(NAME shell_smoke
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/smoke.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/test-output)
  set_tests_properties(shell_smoke PROPERTIES LABELS gui TIMEOUT 180)

  # Ctrl+K and a word typed at once in the real window, with its normal motion, land in the collapsed sidebar's drawer;
  # what is typed after Escape closed it goes nowhere near it.
  add_test(NAME shell_drawer_shortcut
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/drawer_shortcut.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(shell_drawer_shortcut PROPERTIES LABELS gui TIMEOUT 170)

  # The main window restored where it was saved, or centred when that is on no monitor.
  add_test(NAME shell_window_position COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/window_position.sh $<TARGET_FILE:sorvalen>)
  set_tests_properties(shell_window_position PROPERTIES LABELS gui TIMEOUT 170)

  # The single-instance guard of the real binary (no display needed).
  add_test(NAME shell_start_guard COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/start_guard.sh $<TARGET_FILE:sorvalen>)
  set_tests_properties(shell_start_guard PROPERTIES LABELS desktop TIMEOUT 90)

  # Pictures of the three windows' screens in both languages and themes (looked at, not compared).
  add_test(NAME shell_screenshots
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/screenshots.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(shell_screenshots PROPERTIES LABELS gui TIMEOUT 300)
  # The same on a display at twice the pixels: the floating windows still land where they belong.
  add_test(NAME shell_screenshots_scaled
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/screenshots.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/screenshots/scale-2 pt-light)
  set_tests_properties(shell_screenshots_scaled PROPERTIES LABELS gui TIMEOUT 300 ENVIRONMENT GDK_SCALE=2)
  # The same with the main window at its smallest size.
  add_test(NAME shell_screenshots_min_size
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/screenshots.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/screenshots/820x560 pt-light)
  set_tests_properties(shell_screenshots_min_size PROPERTIES LABELS gui TIMEOUT 300 ENVIRONMENT SCREENSHOT_MAIN_SIZE=820x560)
  # The meeting view of a meeting seeded in the store's files: summary, player and transcript.
  add_test(NAME shell_meeting_screenshots
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/meeting_screens.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(shell_meeting_screenshots PROPERTIES LABELS gui TIMEOUT 300)
  # The same with the main window at its smallest size (the transcript panel folds the sidebar).
  add_test(NAME shell_meeting_screenshots_min_size
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/meeting_screens.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/screenshots/820x560)
  set_tests_properties(shell_meeting_screenshots_min_size PROPERTIES LABELS gui TIMEOUT 300 ENVIRONMENT SCREENSHOT_MAIN_SIZE=820x560)

  # A two-hour meeting played and seeked in the real window, with memory figures.
  add_test(NAME shell_playback
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/playback.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/test-output)
  set_tests_properties(shell_playback PROPERTIES LABELS gui TIMEOUT 440 RUN_SERIAL TRUE)
  # Transcript stretches pressed by pointer in the real window: each one's tone is heard whole at the output before its row ends.
  add_test(NAME shell_stretches
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/stretches.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/test-output)
  set_tests_properties(shell_stretches PROPERTIES LABELS gui TIMEOUT 420 RUN_SERIAL TRUE)
  # The meeting's player heard in the real window, two rounds of fresh launches: the whole first
  # play (once while the playback copies are made), seeks while playing (back to the start, near the
  # end), unequal channels, recordings taken away while playing, and a stretch after a recovered read.
  add_test(NAME shell_player
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/player.sh $<TARGET_FILE:sorvalen> ${CMAKE_BINARY_DIR}/test-output)
  set_tests_properties(shell_player PROPERTIES LABELS gui TIMEOUT 1040 RUN_SERIAL TRUE)
  # A meeting played in the real window with a second output chosen plays there, and follows the choice.
  add_test(NAME shell_playback_route
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/playback_route.sh $<TARGET_FILE:sorvalen>)
  set_tests_properties(shell_playback_route PROPERTIES LABELS gui TIMEOUT 200 RUN_SERIAL TRUE)
  # The same on a private PipeWire with its PulseAudio server and WirePlumber.
  add_test(NAME shell_playback_route.pipewire
    COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/playback_route.sh $<TARGET_FILE:sorvalen>)
  set_tests_properties(shell_playback_route.pipewire PROPERTIES LABELS gui TIMEOUT 200 RUN_SERIAL TRUE
    ENVIRONMENT SORVALEN_SOUND_SERVER=pipewire)
  # The page player module's repacking of WAV samples (node, sox).
  add_test(NAME shell_audio_stream COMMAND node ${CMAKE_SOURCE_DIR}/tests/shell/channel_stream_test.mjs)
  set_tests_properties(shell_audio_stream PROPERTIES LABELS desktop TIMEOUT 60)
endif()

# The idle memory and CPU benchmark's reference: a minimal one-window GTK +
# WebKitGTK program (bench/idle_memory.sh runs it beside the app; not a test).
if(SORVALEN_DESKTOP AND SORVALEN_BENCH)
  add_executable(sorvalen_bench_minimal_webview ${CMAKE_SOURCE_DIR}/bench/minimal_webview.cpp)
  target_link_libraries(sorvalen_bench_minimal_webview PRIVATE PkgConfig::GTK_WEBKIT sorvalen_warnings)
  # bench/startup.sh's timer of one launch (first window mapped, page loaded).
  pkg_check_modules(SV_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(sorvalen_bench_launch_timer ${CMAKE_SOURCE_DIR}/bench/launch_timer.cpp)
  target_link_libraries(sorvalen_bench_launch_timer PRIVATE PkgConfig::SV_BENCH_X11 sorvalen_warnings)
endif()
