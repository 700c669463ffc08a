# Every class file in a jar has the class file version an Android build
# tool takes (major 52, Java 8): D8 and R8 before the versions that know
# Java 17 reject class files above it.
#
#   cmake -DJAR=path/to/vexo_serial.jar -DWORK=scratch/dir [-DMAJOR=52]
#         -P check_class_version.cmake
foreach(var JAR WORK)
    if(NOT ${var})
        message(FATAL_ERROR "check_class_version.cmake: ${var} is not set")
    endif()
endforeach()
if(NOT MAJOR)
    set(MAJOR 52)
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(ARCHIVE_EXTRACT INPUT ${JAR} DESTINATION ${WORK})
file(GLOB_RECURSE classes RELATIVE ${WORK} ${WORK}/*.class)
if(NOT classes)
    message(FATAL_ERROR "${JAR} holds no class file")
endif()
set(wrong "")
foreach(class ${classes})
    # u4 magic, u2 minor_version, u2 major_version (big-endian).
    file(READ ${WORK}/${class} head LIMIT 8 HEX)
    string(SUBSTRING "${head}" 0 8 magic)
    string(SUBSTRING "${head}" 12 4 major_hex)
    math(EXPR major "0x${major_hex}")
    if(NOT magic STREQUAL "cafebabe")
        string(APPEND wrong "\n  ${class}: not a class file (${magic})")
    elseif(NOT major EQUAL MAJOR)
        string(APPEND wrong "\n  ${class}: class file version ${major}, not ${MAJOR}")
    else()
        message(STATUS "${class}: class file version ${major}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(wrong)
    message(FATAL_ERROR "${JAR}:${wrong}")
endif()
