# End-to-end test of the standalone program: under a private Xvfb display and a
# private JACK server with its dummy driver it starts quillmoor-guitar, checks
# the device, the launch curtain, audio through the engine, a second start,
# the alert of a held product lock, the window state and what quitting writes.
# Included by host/standalone/CMakeLists.txt once testing is enabled.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QM_E2E_PROBE_LIBS IMPORTED_TARGET x11 jack)
if(NOT QM_E2E_PROBE_LIBS_FOUND)
  message(STATUS "Standalone end-to-end test left out: X11 or JACK development files missing")
  return()
endif()

add_executable(quillmoor_e2e_probe ${CMAKE_CURRENT_LIST_DIR}/StandaloneE2eProbe.cpp)
target_compile_options(quillmoor_e2e_probe PRIVATE ${QM_WARNINGS})
target_link_libraries(quillmoor_e2e_probe PRIVATE PkgConfig::QM_E2E_PROBE_LIBS)

add_test(NAME standalone_e2e
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/standalone-e2e.sh
    $<TARGET_FILE:quillmoor-guitar> $<TARGET_FILE:quillmoor_e2e_probe>)
# The script prints "SKIP:" and exits 77 when no display can be started.
# Both scripts run a private JACK server with the dummy driver. JACK servers
# of one user share one shared-memory registry, and two starting or stopping at
# once have left the program's client unable to reach its own server; and the
# dummy driver drops blocks while the rest of the suite loads every core. So
# they run alone, one after the other.
set_tests_properties(standalone_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 SKIP_RETURN_CODE 77
  RUN_SERIAL TRUE)

# The program with the web UI that the build placed beside it.
add_test(NAME standalone_web_ui_e2e
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/standalone-web-ui.sh
    $<TARGET_FILE:quillmoor-guitar> $<TARGET_FILE:quillmoor_e2e_probe>)
set_tests_properties(standalone_web_ui_e2e PROPERTIES LABELS "e2e" TIMEOUT 180 SKIP_RETURN_CODE 77
  RUN_SERIAL TRUE)

# Unsaved work kept as a draft when a signal quits the program, offered and
# restored at the next start, through the real web UI. No audio server.
add_test(NAME standalone_draft_e2e
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/standalone-draft.sh
    $<TARGET_FILE:quillmoor-guitar> $<TARGET_FILE:quillmoor_e2e_probe>)
set_tests_properties(standalone_draft_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 SKIP_RETURN_CODE 77)
