# Tray and signed updates: libsodium verifies update signatures (minisign,
# Ed25519); the update server and its public key are build settings, each
# overridable at run time by SORVALEN_UPDATE_URL / SORVALEN_UPDATE_PUBKEY
# except in a release build.

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(sorvalen_core PRIVATE PkgConfig::SODIUM)
target_link_libraries(sorvalen_tests PRIVATE PkgConfig::SODIUM)

set(SORVALEN_UPDATE_URL "https://updates.sorvalen.app" CACHE STRING "Update server (feed at /v1/updates/linux-x86_64/latest.json)")
set(SORVALEN_UPDATE_PUBKEY "" CACHE STRING "Public key that update packages must be signed with (base64-wrapped minisign key file)")
# A release build ignores the environment's update server and key; every
# other build (tests point the updater at a local fake) honours them.
option(SORVALEN_RELEASE "Release build: no environment overrides of the update server and key" OFF)
if(SORVALEN_RELEASE)
  set(SORVALEN_UPDATE_ENV_OVERRIDES 0)
else()
  set(SORVALEN_UPDATE_ENV_OVERRIDES 1)
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/app/updater.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  SORVALEN_UPDATE_URL="${SORVALEN_UPDATE_URL}" SORVALEN_UPDATE_PUBKEY="${SORVALEN_UPDATE_PUBKEY}"
  SORVALEN_UPDATE_ENV_OVERRIDES=${SORVALEN_UPDATE_ENV_OVERRIDES})

# bench/hostile_load.sh signs its update packages with a fresh test key, as the
# updater's tests do.
if(SORVALEN_BENCH)
  add_executable(sorvalen_bench_update_signer ${CMAKE_SOURCE_DIR}/bench/update_signer.cpp)
  target_include_directories(sorvalen_bench_update_signer PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/app)
  target_link_libraries(sorvalen_bench_update_signer PRIVATE PkgConfig::SODIUM sorvalen_warnings)
endif()

if(SORVALEN_DESKTOP AND TARGET sorvalen_platform_linux)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  target_sources(sorvalen_platform_linux PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/linux/tray_linux.cpp)
  target_link_libraries(sorvalen_platform_linux PRIVATE PkgConfig::APPINDICATOR)

  # The tray of the running app under Xvfb, read back over D-Bus.
  add_test(NAME tray_smoke COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/tray_smoke.sh $<TARGET_FILE:sorvalen>)
  set_tests_properties(tray_smoke PROPERTIES LABELS gui TIMEOUT 150)

  # An update installed and restarted from the page: the new image serves MCP
  # on the same port (the package is signed with a fresh key by the signer)
  # and comes back as the user left it, whether the app was launched plainly,
  # at login, with a package the user declined or one left unanswered; and
  # one installed from the tray while a recording starts, whose restart waits
  # for the recording and its transcription (on a private sound server).
  if(TARGET sorvalen_bench_update_signer)
    foreach(mode plain autostart package waiting tray)
      if(mode STREQUAL "plain")
        set(name update_restart)
      else()
        set(name update_restart_${mode})
      endif()
      add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/shell/update_restart.sh
        $<TARGET_FILE:sorvalen> $<TARGET_FILE:sorvalen_bench_update_signer> ${mode})
      set_tests_properties(${name} PROPERTIES LABELS gui TIMEOUT 200)
    endforeach()
    set_tests_properties(update_restart_tray PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
