# The demo clips (made at build time by tools/demo-clips) go beside the page:
# the folder "ui/demo" of the resources folder beside the program and the
# plug-in file, where the demo clip requests read "clips.json" and the clips.
# They are staged after the page (whose staging replaces "ui" whole) whenever
# either was remade, and installed with it. Included once from the top
# CMakeLists.txt; the placing waits until the program, the plug-in and the
# tests are defined.
include_guard(GLOBAL)
include(QuillmoorUi)
include(GNUInstallDirs)

set(QM_DEMO_CLIPS_DIR ${PROJECT_BINARY_DIR}/demo-clips/ui/demo)
set(QM_DEMO_CLIPS_STAMP ${PROJECT_BINARY_DIR}/demo-clips/clips.stamp)

add_subdirectory(${PROJECT_SOURCE_DIR}/tools/demo-clips ${PROJECT_BINARY_DIR}/tools/demo-clips)

# Copies the clips into <target>'s staged page; <target>_demo_clips.
function(qm_stage_demo_clips target)
  qm_resources_dir(${target} resources)
  set(staged ${resources}/ui/demo)
  get_target_property(target_dir ${target} BINARY_DIR)
  # The page's own stamp (qm_stage_ui): a new copy of the page has no clips.
  set(page_stamp ${target_dir}/${target}-ui.stamp)
  set(stamp ${PROJECT_BINARY_DIR}/${target}-demo-clips.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${staged}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QM_DEMO_CLIPS_DIR} ${staged}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${QM_DEMO_CLIPS_STAMP} ${page_stamp} qm_demo_clip_files
    COMMENT "Placing the demo clips beside ${target}'s page"
    VERBATIM)
  add_custom_target(${target}_demo_clips DEPENDS ${stamp})
  add_dependencies(${target}_demo_clips qm_demo_clip_files ${target}_ui)
  add_dependencies(${target} ${target}_demo_clips)
endfunction()

function(qm_install_demo_clips destination)
  install(DIRECTORY ${QM_DEMO_CLIPS_DIR}/ DESTINATION ${destination}/resources/ui/demo)
endfunction()

function(qm_place_demo_clips)
  if(TARGET quillmoor-guitar)
    qm_stage_demo_clips(quillmoor-guitar)
    qm_install_demo_clips(${CMAKE_INSTALL_BINDIR})
  endif()
  if(TARGET quillmoor-guitar-clap)
    qm_stage_demo_clips(quillmoor-guitar-clap)
    qm_install_demo_clips(lib/clap)
  endif()
  # The clips as the build makes them, for the tests that read them; the web
  # UI's sessions with them serve the program's staged resources (the page,
  # the factory presets and the clips beside it).
  if(TARGET practice_tests)
    add_dependencies(practice_tests qm_demo_clip_files)
    target_compile_definitions(practice_tests PRIVATE QM_DEMO_CLIPS_DIR="${QM_DEMO_CLIPS_DIR}")
  endif()
  if(TARGET tools_demo-clips_tests)
    target_link_libraries(tools_demo-clips_tests PRIVATE qm_demo_clip_scores)
  endif()
  if(TARGET host_tests AND TARGET quillmoor-guitar)
    qm_resources_dir(quillmoor-guitar resources)
    add_dependencies(host_tests quillmoor-guitar_demo_clips quillmoor-guitar_factory_content)
    target_compile_definitions(host_tests PRIVATE QM_STAGED_RESOURCES_DIR="${resources}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qm_place_demo_clips)
