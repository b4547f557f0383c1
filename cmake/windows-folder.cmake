# The Windows application folder: what bin/ needs beside corvane-receiver.exe to run on a machine
# with nothing installed (the MinGW runtime, Qt's DLLs and plugins), and the executable's icon and
# version resource.

# corvane_windows_resource(<target>): the icon, made at build time from Icon.png, and the version
# information, as the executable's resource.
function(corvane_windows_resource target png)
  find_program(CORVANE_CONVERT convert REQUIRED)
  set(ico ${CMAKE_CURRENT_BINARY_DIR}/corvane-receiver.ico)
  add_custom_command(OUTPUT ${ico}
                     COMMAND ${CORVANE_CONVERT} ${png} -define icon:auto-resize=256,64,48,32,16 ${ico}
                     DEPENDS ${png} VERBATIM)
  set(CORVANE_ICON ${ico})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/corvane-receiver.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/corvane-receiver.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${ico})
  target_sources(${target} PRIVATE ${rc})
endfunction()

# corvane_windows_runtime(<target>): copies the runtime DLLs and, with the window module, Qt's
# DLLs and the plugins it loads into bin/ whenever <target> is built.
function(corvane_windows_runtime target)
  set(files)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE found
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      message(FATAL_ERROR "The MinGW runtime ${dll} was not found")
    endif()
    list(APPEND files ${found})
  endforeach()
  set(commands)
  foreach(f ${files})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${CMAKE_BINARY_DIR}/bin/)
  endforeach()
  if(TARGET Qt6::Core)
    foreach(module Core Gui Widgets Network)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::${module}>
                                  ${CMAKE_BINARY_DIR}/bin/)
    endforeach()
    # Qt looks for its plugins in these folders beside the executable.
    get_target_property(qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
    get_filename_component(qt_plugins ${qt_core}/../../plugins ABSOLUTE)
    foreach(kind platforms styles imageformats tls networkinformation)
      file(GLOB plugins ${qt_plugins}/${kind}/*.dll)
      foreach(p ${plugins})
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/${kind}
                             COMMAND ${CMAKE_COMMAND} -E copy_if_different ${p} ${CMAKE_BINARY_DIR}/bin/${kind}/)
      endforeach()
    endforeach()
  endif()
  add_custom_target(${target}-runtime ALL ${commands} VERBATIM)
  add_dependencies(${target} ${target}-runtime)
endfunction()
