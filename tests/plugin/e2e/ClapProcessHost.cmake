# The plug-in's process-level tests: a CLAP host as a program of its own
# (plain Xlib, the default X error handler), started by plugin_tests.
# Included by plugin/CMakeLists.txt once the whole project has been read.
find_package(X11)
if(NOT X11_FOUND OR NOT TARGET plugin_tests OR NOT TARGET quillmoor-guitar-clap)
  return()
endif()

add_executable(quillmoor_clap_process_host
  ${CMAKE_CURRENT_LIST_DIR}/ClapProcessHost.cpp
  ${PROJECT_SOURCE_DIR}/tests/plugin/ClapTestHost.cpp)
target_include_directories(quillmoor_clap_process_host PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(quillmoor_clap_process_host PRIVATE ${QM_WARNINGS})
target_link_libraries(quillmoor_clap_process_host PRIVATE quillmoor_clap_headers X11::X11 ${CMAKE_DL_LIBS})

target_compile_definitions(plugin_tests PRIVATE
  QM_CLAP_PROCESS_HOST="$<TARGET_FILE:quillmoor_clap_process_host>")
add_dependencies(plugin_tests quillmoor_clap_process_host)

# The host that unloads and reloads the plug-in and keeps account of the heap:
# its own allocator hooks cannot live beside a sanitizer's.
if(NOT QM_SANITIZE)
  add_executable(quillmoor_clap_reload_host
    ${CMAKE_CURRENT_LIST_DIR}/ClapReloadHost.cpp
    ${PROJECT_SOURCE_DIR}/tests/plugin/ClapTestHost.cpp)
  target_include_directories(quillmoor_clap_reload_host PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(quillmoor_clap_reload_host PRIVATE ${QM_WARNINGS})
  target_link_libraries(quillmoor_clap_reload_host PRIVATE quillmoor_clap_headers ${CMAKE_DL_LIBS})
  target_compile_definitions(plugin_tests PRIVATE
    QM_CLAP_RELOAD_HOST="$<TARGET_FILE:quillmoor_clap_reload_host>")
  add_dependencies(plugin_tests quillmoor_clap_reload_host)
endif()
