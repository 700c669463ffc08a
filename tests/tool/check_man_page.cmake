# The man page the build wrote with help2man: it is there, it is vexo-serial's,
# it has a part for each subcommand with the subcommand's usage, and groff
# renders it without a warning. Skipped where the build writes no page
# (help2man missing, a cross build).
#
#   cmake -DPAGE=path/to/vexo-serial.1 -DSKIPPED=<why there is none, or "">
#         [-DGROFF=path/to/groff] -P check_man_page.cmake
if(NOT SKIPPED STREQUAL "")
    message("vexo-serial.1 is not written: ${SKIPPED}")
    return()
endif()
if(NOT EXISTS "${PAGE}")
    message(FATAL_ERROR "no man page at ${PAGE}")
endif()
file(READ "${PAGE}" page)
if(NOT page MATCHES "\n\\.TH VEXO-SERIAL \"1\"")
    message(FATAL_ERROR "${PAGE}: no .TH line of vexo-serial in section 1")
endif()
foreach(command bus send monitor station list)
    string(FIND "${page}" ".SS \"vexo-serial ${command}\"" section)
    string(FIND "${page}" "Usage: vexo\\-serial ${command} " usage)
    if(section LESS 0 OR usage LESS section)
        message(FATAL_ERROR "${PAGE}: no part for vexo-serial ${command} with its usage")
    endif()
endforeach()
if(GROFF)
    execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${PAGE}
        RESULT_VARIABLE rc ERROR_VARIABLE warnings)
    if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
        message(FATAL_ERROR "groff on ${PAGE} (${rc}):\n${warnings}")
    endif()
endif()
