# The comparator of the call demo (tools/demo.sh) and the call integration tests: how closely
# the recording at one end of a call matches what the other end sent. Built with the project,
# since the demo needs it whether or not the tests are built.
add_executable(call_compare ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/call_compare.cpp)
set_target_properties(call_compare PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
