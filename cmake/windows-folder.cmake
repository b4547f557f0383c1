# The Windows application folder: what bin/ needs beside corvane-receiver.exe to run on a machine
# with nothing installed (the MinGW runtime, Qt's DLLs and plugins), and the executable's icon and
# version resource. Included once, by the top-level list.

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

# corvane_windows_copies(<target> <name> COMMAND...): a target that runs the copies whenever <target>
# is built.
function(corvane_windows_copies target name)
  add_custom_target(${name} ALL ${ARGN} COMMENT "Copying what ${target} needs into bin/" VERBATIM)
  add_dependencies(${target} ${name})
endfunction()

# corvane_windows_runtime(<target>): the MinGW runtime DLLs into bin/.
function(corvane_windows_runtime target)
  set(commands)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE found
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      message(FATAL_ERROR "The MinGW runtime ${dll} was not found")
    endif()
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${found} ${CMAKE_BINARY_DIR}/bin/)
  endforeach()
  corvane_windows_copies(${target} ${target}-runtime ${commands})
endfunction()

# corvane_windows_qt(<target>): Qt's DLLs and the plugins the window module loads into bin/. Called
# where Qt was found (its targets are that folder's).
function(corvane_windows_qt target)
  set(commands)
  foreach(module Core Gui Widgets Network)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::${module}>
                                ${CMAKE_BINARY_DIR}/bin/)
  endforeach()
  # Qt looks for its plugins in these folders beside the executable.
  get_target_property(qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
  get_filename_component(qt_plugins ${qt_core}/../../plugins ABSOLUTE)
  # Of the platforms, only Windows' own (the others are for tests and experiments).
  foreach(kind platforms styles imageformats tls networkinformation)
    set(pattern *.dll)
    if(kind STREQUAL "platforms")
      set(pattern qwindows.dll)
    endif()
    file(GLOB plugins ${qt_plugins}/${kind}/${pattern})
    foreach(p ${plugins})
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/${kind}
                           COMMAND ${CMAKE_COMMAND} -E copy_if_different ${p} ${CMAKE_BINARY_DIR}/bin/${kind}/)
    endforeach()
  endforeach()
  corvane_windows_copies(${target} ${target}-qt ${commands})
endfunction()
