# libFuzzer harnesses (tests/fuzz), built only with -DQUORVEL_FUZZ=ON by clang, with the
# address and undefined-behaviour sanitizers (QUORVEL_SANITIZE=address) and the whole tree
# compiled with -fsanitize=fuzzer-no-link, so the fuzzer sees the coverage of the code under
# test. tests/integration/fuzz.sh configures such a tree and runs each harness briefly;
# README.md gives the command for a long run.
option(QUORVEL_FUZZ "Build the libFuzzer harnesses (clang only)" OFF)
if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang (CXX=clang++)")
  endif()
  set(QV_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
  set(QV_FUZZ_HARNESSES rtp receive decoders registry wav script)
  foreach(name ${QV_FUZZ_HARNESSES})
    add_executable(fuzz_${name} ${QV_FUZZ_DIR}/fuzz_${name}.cpp)
    target_include_directories(fuzz_${name} PRIVATE ${QV_FUZZ_DIR})
    target_link_libraries(fuzz_${name} PRIVATE quorvel_core)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    list(APPEND QV_FUZZ_TARGETS fuzz_${name})
  endforeach()
  # The script reader is the command-line host's own.
  target_sources(fuzz_script PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hosts/cli/module_commands.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/hosts/cli/text_dialog.cpp)
  target_link_libraries(fuzz_script PRIVATE qv_host_common)
  add_custom_target(fuzz DEPENDS ${QV_FUZZ_TARGETS})
endif()
