# The mixer probe for the sound-server mixer test (tests/integration/alsa_mixer.sh), and the
# text dialog of `quorvel call` built into the dialog test as well.
if(QUORVEL_BUILD_TESTS)
  add_executable(mixer_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/mixer_probe.cpp)
  target_link_libraries(mixer_probe PRIVATE quorvel_core)

  function(qv_volume_test_sources)
    if(TARGET test_level_dialog)
      target_sources(test_level_dialog PRIVATE ${CMAKE_SOURCE_DIR}/hosts/cli/text_dialog.cpp)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qv_volume_test_sources)
endif()
