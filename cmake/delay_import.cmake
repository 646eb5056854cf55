# Delay-load import libraries for MinGW: a library linked through one is loaded at its first call
# (by the delay-load helper, after the program restricted library loading to the system
# directory) instead of by the loader before the program runs, when a copy beside the program
# would be found first. Each is made with dlltool from the exports of MinGW's own import library.
#
# veilcast_delay_import(<output variable> <dll file name> <import library name>): sets the
# variable to the generated library's path, to be linked in place of the import library.
find_program(VEILCAST_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
find_program(VEILCAST_NM NAMES x86_64-w64-mingw32-nm nm REQUIRED)

function(veilcast_delay_import out_var dll lib)
  find_library(import_${lib} NAMES ${lib} REQUIRED)
  execute_process(COMMAND ${VEILCAST_NM} -g --defined-only ${import_${lib}}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[ \t]I __imp_[A-Za-z0-9_@]+" imports "${symbols}")
  set(exports "")
  foreach(import ${imports})
    string(REGEX REPLACE "^[ \t]I __imp_" "" name "${import}")
    string(APPEND exports "  ${name}\n")
  endforeach()
  if(exports STREQUAL "")
    message(FATAL_ERROR "no exports found in ${import_${lib}}")
  endif()
  set(def ${CMAKE_BINARY_DIR}/delayimp/${lib}.def)
  set(out ${CMAKE_BINARY_DIR}/delayimp/lib${lib}_delay.a)
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${dll}\nEXPORTS\n${exports}")
  add_custom_command(OUTPUT ${out}
                     COMMAND ${VEILCAST_DLLTOOL} --input-def ${def} --output-delaylib ${out} --dllname ${dll}
                     DEPENDS ${def} VERBATIM)
  add_custom_target(delay_${lib} DEPENDS ${out})
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
