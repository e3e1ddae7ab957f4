# MCP server: the HTTP listener (Boost.Beast, header-only, used by
# src/mcp/server.cpp only: it caps the request head and reads every socket
# from one event loop) and the test server that the independent client test
# talks to.
find_package(Boost 1.74 REQUIRED CONFIG)
target_link_libraries(sorvalen_core PRIVATE Boost::headers)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_executable(sorvalen_mcp_testserver ${CMAKE_SOURCE_DIR}/tests/mcp_server/main.cpp)
target_link_libraries(sorvalen_mcp_testserver PRIVATE sorvalen_core sorvalen_warnings)
# The updater's restart test runs it through an update's restart.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/unit/app/updater_test.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  SORVALEN_MCP_TESTSERVER="$<TARGET_FILE:sorvalen_mcp_testserver>")
add_dependencies(sorvalen_tests sorvalen_mcp_testserver)

# The transport tests talk to the listener over a real loopback socket, as a
# client library would.
target_link_libraries(sorvalen_tests PRIVATE PkgConfig::CPP_HTTPLIB)

# Every published input schema must be a valid JSON Schema 2020-12.
add_test(NAME mcp_input_schemas_are_json_schema_2020_12
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/mcp_client/check_schemas.py
          ${CMAKE_SOURCE_DIR}/tests/unit/mcp/golden/tools_list.json)
set_tests_properties(mcp_input_schemas_are_json_schema_2020_12 PROPERTIES LABELS mcp)

if(SORVALEN_BENCH)
  add_executable(sorvalen_bench_library ${CMAKE_SOURCE_DIR}/bench/library_bench.cpp)
  target_link_libraries(sorvalen_bench_library PRIVATE sorvalen_core sorvalen_warnings benchmark::benchmark
                        PkgConfig::CPP_HTTPLIB)
  # tests/support/run_program.h: bindfs and umount for the FUSE listing.
  target_include_directories(sorvalen_bench_library PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
