# Account sign-in and sync end to end: the real app, the fake service as a
# working service and a fake browser, under a private X server and session bus.
if(SORVALEN_DESKTOP)
  add_test(NAME account_sync_e2e
    COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/account_sync.sh $<TARGET_FILE:sorvalen>
            $<TARGET_FILE:sorvalen_fake_service_bin> ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(account_sync_e2e PROPERTIES LABELS gui TIMEOUT 360)
endif()

# Changes pulled while a meeting is being summarised or retranscribed: the real
# app and the fake service, which adds them to its feed during that work.
if(SORVALEN_DESKTOP)
  add_test(NAME busy_sync_e2e
    COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/busy_sync.sh $<TARGET_FILE:sorvalen> $<TARGET_FILE:sorvalen_fake_service_bin>)
  set_tests_properties(busy_sync_e2e PROPERTIES LABELS gui TIMEOUT 600)
endif()

# A large library's first sync, page by page, against the fake service.
if(SORVALEN_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(sorvalen_bench_sync ${CMAKE_SOURCE_DIR}/bench/sync_bench.cpp)
  target_link_libraries(sorvalen_bench_sync PRIVATE
    sorvalen_core sorvalen_fake_service sorvalen_warnings benchmark::benchmark)
endif()
