# The Windows installer package, built with wixl by packaging/windows/build-msi.
#   lmc_windows_msi(TARGET OUTPUT FILE.msi VERSION X.Y.Z CONNECTOR PROGRAM_TARGET [ALL])
# The package holds PROGRAM_TARGET as LanternmoorConnector.exe, beside the configuration program,
# the toolkit module and the icon, all staged in a folder next to FILE.msi.
function(lmc_windows_msi target)
  cmake_parse_arguments(M "ALL" "OUTPUT;VERSION;CONNECTOR" "" ${ARGN})
  get_filename_component(dir ${M_OUTPUT} DIRECTORY)
  set(stage ${dir}/${target}-files)
  set(script ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi)
  add_custom_command(OUTPUT ${M_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${M_CONNECTOR}> $<TARGET_FILE:LanternmoorConfig>
            $<TARGET_FILE:LanternmoorGui> ${PROJECT_SOURCE_DIR}/resources/connector.ico ${stage}
    COMMAND ${script} ${stage} ${M_OUTPUT} ${M_VERSION}
    DEPENDS ${M_CONNECTOR} LanternmoorConfig LanternmoorGui ${script} ${PROJECT_SOURCE_DIR}/packaging/windows/connector.wxs
            ${PROJECT_SOURCE_DIR}/resources/connector.ico
    COMMENT "Building the installer package ${M_OUTPUT}"
    VERBATIM)
  set(all)
  if(M_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS ${M_OUTPUT})
endfunction()
