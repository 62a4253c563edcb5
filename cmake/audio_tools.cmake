# Small programs for the sound-server integration tests (tests/integration/alsa_backend.sh).
if(QUORVEL_BUILD_TESTS)
  add_executable(wave_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/wave_probe.cpp)
  target_link_libraries(wave_probe PRIVATE qv_platform)
  add_executable(wave_compare ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/wave_compare.cpp)
endif()
