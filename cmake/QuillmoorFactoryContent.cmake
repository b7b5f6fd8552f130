# The factory content (built by tools/factory-content) goes where the program
# looks for it in the resource root, the folder "resources" beside the program
# or the plug-in file that also holds "ui": the preset archives in
# "presets/factory", the metronome's click kit in "metronome" (its manifest
# "metronome/kits.json"). qm_stage_factory_content(<target>) copies them there
# whenever they were rebuilt; qm_install_factory_content(<destination>)
# installs them beside an installed one.
include_guard(GLOBAL)
include(QuillmoorUi)

set(QM_FACTORY_CONTENT_DIR ${PROJECT_BINARY_DIR}/factory-content)
set(QM_FACTORY_CONTENT_STAMP ${QM_FACTORY_CONTENT_DIR}/archives.stamp)
set(QM_CLICK_KIT_STAMP ${QM_FACTORY_CONTENT_DIR}/click-kit.stamp)

function(qm_stage_factory_content target)
  qm_resources_dir(${target} resources)
  set(staged ${resources}/presets)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-factory-content.stamp)
  # Replaced whole, like the page, so a file that went goes here too.
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${staged} ${resources}/metronome
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QM_FACTORY_CONTENT_DIR}/presets ${staged}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QM_FACTORY_CONTENT_DIR}/metronome ${resources}/metronome
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${QM_FACTORY_CONTENT_STAMP} ${QM_CLICK_KIT_STAMP} qm_factory_archives qm_click_kit_content
    COMMENT "Placing the factory content beside ${target}"
    VERBATIM)
  add_custom_target(${target}_factory_content DEPENDS ${stamp})
  add_dependencies(${target}_factory_content qm_factory_archives qm_click_kit_content)
  add_dependencies(${target} ${target}_factory_content)
endfunction()

function(qm_install_factory_content destination)
  install(DIRECTORY ${QM_FACTORY_CONTENT_DIR}/presets/ DESTINATION ${destination}/resources/presets)
  install(DIRECTORY ${QM_FACTORY_CONTENT_DIR}/metronome/ DESTINATION ${destination}/resources/metronome)
endfunction()
