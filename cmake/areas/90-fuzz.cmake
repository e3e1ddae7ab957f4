# Fuzzing (opt-in, clang only): one libFuzzer program per reader of outside
# input, from tests/fuzz/*_fuzz.cpp, with AddressSanitizer and
# UndefinedBehaviorSanitizer. The core is instrumented for coverage in this
# build only; scripts/test.d/40-fuzz configures it in its own folder
# (build-fuzz) and builds just the `sorvalen_fuzz` target. A harness keeps its
# findings in findings/ of the build folder, wherever it is run from
# (tests/fuzz/artifact_prefix.cpp).
option(SORVALEN_FUZZ "Build the libFuzzer harnesses of tests/fuzz (needs clang)" OFF)

if(SORVALEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SORVALEN_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
  endif()
  set(SORVALEN_FUZZ_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g)
  target_compile_options(sorvalen_core PRIVATE ${SORVALEN_FUZZ_FLAGS} -fsanitize=fuzzer-no-link)

  add_custom_target(sorvalen_fuzz)
  add_library(sorvalen_fuzz_findings OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/artifact_prefix.cpp)
  target_compile_definitions(sorvalen_fuzz_findings PRIVATE SORVALEN_FUZZ_FINDINGS="${CMAKE_BINARY_DIR}/findings")
  file(GLOB SORVALEN_FUZZ_HARNESSES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  foreach(harness ${SORVALEN_FUZZ_HARNESSES})
    get_filename_component(name ${harness} NAME_WE)
    add_executable(${name} ${harness} $<TARGET_OBJECTS:sorvalen_fuzz_findings>)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE ${SORVALEN_FUZZ_FLAGS} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE sorvalen_core)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(sorvalen_fuzz ${name})
  endforeach()
endif()
