# The man page the build wrote with help2man: it is there, it is vexo-serial's,
# it has a part for each subcommand with the subcommand's usage, groff
# renders it without a warning, and its synopsis and examples are laid out
# as the tool's --help gives them. Skipped where the build writes no page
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
    # The layout as a reader sees it: both usage lines in the SYNOPSIS (none
    # left over at the head of the DESCRIPTION), and the examples one
    # command a line, none filled into running text.
    execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u ${PAGE}
        RESULT_VARIABLE rc OUTPUT_VARIABLE text)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "groff -Tascii on ${PAGE} failed (${rc})")
    endif()
    # The lines of a section, from its heading to the next (the page's
    # header and footer left out).
    function(section_lines name out)
        string(REGEX MATCH "\n${name}\n(([^\n]*\n)*)" found "${text}")
        string(REGEX REPLACE "\n[A-Z][A-Z ]*\n.*" "" body "${CMAKE_MATCH_1}")
        string(REPLACE ";" "," body "${body}")
        string(REGEX REPLACE "\n" ";" body "${body}")
        list(FILTER body EXCLUDE REGEX "^ *$|VEXO-SERIAL\\(1\\)$")
        set(${out} "${body}" PARENT_SCOPE)
    endfunction()
    section_lines(SYNOPSIS synopsis)
    if(NOT synopsis MATCHES "^       vexo-serial \\[--verbose\\] COMMAND [^;]*;       vexo-serial COMMAND --help$")
        message(FATAL_ERROR "${PAGE}: the SYNOPSIS is not the two usage lines:\n${synopsis}")
    endif()
    section_lines(DESCRIPTION description)
    list(GET description 0 first)
    if(NOT first MATCHES "^       Talks to ")
        message(FATAL_ERROR "${PAGE}: the DESCRIPTION starts with '${first}'")
    endif()
    section_lines(EXAMPLES examples)
    list(LENGTH examples count)
    if(count LESS 3)
        message(FATAL_ERROR "${PAGE}: EXAMPLES has ${count} lines: ${examples}")
    endif()
    foreach(line ${examples})
        if(NOT line MATCHES "^         \\$ vexo-serial [a-z]+ ")
            message(FATAL_ERROR "${PAGE}: an EXAMPLES line that is no command: '${line}'")
        endif()
    endforeach()
endif()
