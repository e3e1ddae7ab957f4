# Transcription core: HTTP client (libcurl), MP3 encoding (LAME), the scripted
# fake service for tests, and the benchmarks of the audio path.

pkg_check_modules(SV_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SV_LAME REQUIRED IMPORTED_TARGET lame)
target_link_libraries(sorvalen_core PRIVATE PkgConfig::SV_CURL PkgConfig::SV_LAME)

# The fake service: a small library for in-process tests, reused by later areas.
pkg_check_modules(SV_FAKE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(sorvalen_fake_service STATIC ${CMAKE_SOURCE_DIR}/tests/fake_service/fake_service.cpp)
target_include_directories(sorvalen_fake_service PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(sorvalen_fake_service PUBLIC Threads::Threads nlohmann_json::nlohmann_json PRIVATE PkgConfig::SV_FAKE_HTTPLIB sorvalen_warnings)
target_link_libraries(sorvalen_tests PRIVATE sorvalen_fake_service)
# The same fake as a program, for end-to-end runs of the real binary.
add_executable(sorvalen_fake_service_bin ${CMAKE_SOURCE_DIR}/tests/fake_service/main.cpp)
set_target_properties(sorvalen_fake_service_bin PROPERTIES OUTPUT_NAME sorvalen_fake_service)
target_link_libraries(sorvalen_fake_service_bin PRIVATE sorvalen_fake_service nlohmann_json::nlohmann_json sorvalen_warnings)

# The tools the transcription tests call (lame --decode, espeak-ng, sox).
find_program(SV_LAME_TOOL lame)
find_program(SV_ESPEAK_TOOL espeak-ng)
find_program(SV_SOX_TOOL sox)
target_compile_definitions(sorvalen_tests PRIVATE
  SORVALEN_LAME_TOOL="${SV_LAME_TOOL}" SORVALEN_ESPEAK_TOOL="${SV_ESPEAK_TOOL}" SORVALEN_SOX_TOOL="${SV_SOX_TOOL}")

if(SORVALEN_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(sorvalen_bench_transcribe ${CMAKE_SOURCE_DIR}/bench/transcribe_bench.cpp)
  target_link_libraries(sorvalen_bench_transcribe PRIVATE sorvalen_core sorvalen_warnings PkgConfig::SV_LAME benchmark::benchmark)
endif()
