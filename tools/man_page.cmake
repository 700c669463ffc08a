# Writes the man page of vexo-serial with help2man, run as a script after
# the tool is built:
#
#   cmake -DTOOL=path/to/vexo-serial -DHELP2MAN=path/to/help2man
#         -DOUT=path/to/vexo-serial.1 -P man_page.cmake
#
# help2man reads the top level's --help and --version; each subcommand's
# --help becomes a part of the COMMANDS section, as it prints it.

# text as roff to print verbatim between .nf and .fi: a backslash is an
# escape, a line that starts with a dot or an apostrophe a request, and "-"
# a hyphen (\- is the minus sign options are typed with).
function(roff_verbatim text out)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REPLACE "\n." "\n\\&." text "${text}")
    string(REPLACE "\n'" "\n\\&'" text "${text}")
    if(text MATCHES "^[.']")
        string(PREPEND text "\\&")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

foreach(var TOOL HELP2MAN OUT)
    if(NOT ${var})
        message(FATAL_ERROR "man_page.cmake: ${var} is not set")
    endif()
endforeach()

set(commands "")
foreach(command bus send monitor station list replay)
    execute_process(COMMAND ${TOOL} ${command} --help
        OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${TOOL} ${command} --help failed (${rc})")
    endif()
    roff_verbatim("${text}" text)
    string(APPEND commands ".SS \"vexo-serial ${command}\"\n.nf\n${text}.fi\n")
endforeach()

# The top level's examples, the paragraph after "Examples:" (help2man
# starts its EXAMPLES section there), in place of help2man's own rendering
# of them, which fills the lines of commands into running text.
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help failed (${rc})")
endif()
string(FIND "${top}" "\nExamples:\n" at)
if(at LESS 0)
    message(FATAL_ERROR "${TOOL} --help has no \"Examples:\" paragraph")
endif()
math(EXPR at "${at} + 11")
string(SUBSTRING "${top}" ${at} -1 examples)
string(FIND "${examples}" "\n\n" end)
if(end GREATER_EQUAL 0)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${examples}" 0 ${end} examples)
endif()
roff_verbatim("${examples}" examples)

set(include_file ${OUT}.h2m)
file(WRITE ${include_file} "[COMMANDS]\n${commands}[=EXAMPLES]\n.nf\n${examples}.fi\n")
execute_process(
    COMMAND ${HELP2MAN} --no-info --section=1 --source=libvexo_serial
        "--name=talk to a half-duplex serial bus of 14-byte frames, or simulate one"
        --include=${include_file} --output=${OUT} ${TOOL}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed (${rc}) on ${TOOL}")
endif()
