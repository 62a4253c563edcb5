# The loadable control module and the hosts' way to it.
#
# lib/libquorvel.so is the in-process server: quorvel_core linked in statically, with only the
# module's C entry points exported (version script below). It links libqv_platform.so like
# the hosts do, so a host and the module it loads share one window model, one current
# platform, one set of dialog templates and fakes. Hosts find it through the class registry
# (ProgID -> CLSID -> InprocServer32) or, unregistered, at <executable dir>/../lib, which is
# where it sits both in the build tree (hosts/quorvel -> lib/) and in an installed tree.

# A shared platform library must not lean on symbols that only its users define.
if(QUORVEL_SANITIZE STREQUAL "")
  target_link_options(qv_platform PRIVATE "LINKER:--no-undefined")
endif()

set(QV_MODULE_EXPORTS
  DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer
  QuorvelGetLinkCounters QuorvelSetLogSink)
list(JOIN QV_MODULE_EXPORTS "; " QV_MODULE_EXPORT_LIST)
set(QV_MODULE_MAP ${CMAKE_CURRENT_BINARY_DIR}/quorvel_module.map)
file(CONFIGURE OUTPUT ${QV_MODULE_MAP}
  CONTENT "{\n  global: ${QV_MODULE_EXPORT_LIST};\n  local: *;\n};\n")
# The module's code all lives in quorvel_core; the target needs one source of its own.
set(QV_MODULE_ENTRY ${CMAKE_CURRENT_BINARY_DIR}/quorvel_module_entry.cpp)
file(CONFIGURE OUTPUT ${QV_MODULE_ENTRY}
  CONTENT "// The module's code comes from quorvel_core (control/module.cpp and what it uses).\n")

add_library(quorvel_ctrl MODULE ${QV_MODULE_ENTRY})
set_target_properties(quorvel_ctrl PROPERTIES
  OUTPUT_NAME quorvel
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  LINK_DEPENDS ${QV_MODULE_MAP})
# Pull the entry points (and through them the control) out of the archive.
foreach(sym ${QV_MODULE_EXPORTS})
  target_link_options(quorvel_ctrl PRIVATE "LINKER:-u,${sym}")
endforeach()
target_link_options(quorvel_ctrl PRIVATE "LINKER:--version-script=${QV_MODULE_MAP}")
if(QUORVEL_SANITIZE STREQUAL "")
  target_link_options(quorvel_ctrl PRIVATE "LINKER:--no-undefined")
endif()
target_link_libraries(quorvel_ctrl PRIVATE quorvel_core ${CMAKE_DL_LIBS})

# What hosts use to create the control (hosts/common).
file(GLOB QV_HOST_COMMON_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/hosts/common/*.cpp)
add_library(qv_host_common STATIC ${QV_HOST_COMMON_SRC})
target_include_directories(qv_host_common PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qv_host_common PUBLIC qv_platform ${CMAKE_DL_LIBS})
# A host is of no use without the module it loads.
add_dependencies(qv_host_common quorvel_ctrl)

# The registration test loads the built module as a host does, through the hosts' factory;
# test targets are made after this file, hence the deferred call.
function(qv_module_test_dependencies)
  if(TARGET test_registration)
    add_dependencies(test_registration quorvel_ctrl)
    target_link_libraries(test_registration PRIVATE qv_host_common)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qv_module_test_dependencies)
