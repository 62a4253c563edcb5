# Small programs for the sound-server integration tests (tests/integration/alsa_backend.sh)
# and for measuring the timer and wave devices by hand.
if(QUORVEL_BUILD_TESTS)
  add_executable(wave_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/wave_probe.cpp)
  target_link_libraries(wave_probe PRIVATE qv_platform)
  add_executable(wave_compare ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/wave_compare.cpp)
  add_executable(timer_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/timer_probe.cpp)
  target_link_libraries(timer_probe PRIVATE qv_platform)
endif()
