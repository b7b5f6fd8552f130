# The web UI (ui/ in the checkout) goes where the resource-root search finds it:
# the folder "resources" beside the program or the plug-in file, holding "ui".
# qm_stage_ui(<target>) copies it there after every build in which a file of
# ui/ changed; qm_install_ui(<destination>) installs it beside an installed one.
include_guard(GLOBAL)

# The folder "resources" beside the program or the plug-in file of <target>.
function(qm_resources_dir target out)
  get_target_property(output_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "MODULE_LIBRARY" OR NOT output_dir)
    get_target_property(output_dir ${target} LIBRARY_OUTPUT_DIRECTORY)
  endif()
  if(NOT output_dir)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(output_dir ${binary_dir})
  endif()
  set(${out} ${output_dir}/resources PARENT_SCOPE)
endfunction()

function(qm_stage_ui target)
  set(QM_UI_SOURCE_DIR ${PROJECT_SOURCE_DIR}/ui)
  file(GLOB_RECURSE QM_UI_FILES CONFIGURE_DEPENDS ${QM_UI_SOURCE_DIR}/*)
  qm_resources_dir(${target} resources)
  set(staged ${resources}/ui)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-ui.stamp)
  # The folder is replaced whole, so a file removed from ui/ goes too.
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${staged}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QM_UI_SOURCE_DIR} ${staged}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${QM_UI_FILES}
    COMMENT "Placing the web UI beside ${target}"
    VERBATIM)
  add_custom_target(${target}_ui DEPENDS ${stamp})
  add_dependencies(${target} ${target}_ui)
endfunction()

function(qm_install_ui destination)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/ui/ DESTINATION ${destination}/resources/ui)
endfunction()
