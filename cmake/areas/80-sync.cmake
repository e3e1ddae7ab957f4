# Account sign-in and sync end to end: the real app, the fake service as a
# working service and a fake browser, under a private X server and session bus.
if(SORVALEN_DESKTOP)
  add_test(NAME account_sync_e2e
    COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/account_sync.sh $<TARGET_FILE:sorvalen>
            $<TARGET_FILE:sorvalen_fake_service_bin> ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(account_sync_e2e PROPERTIES LABELS gui TIMEOUT 200)
endif()
