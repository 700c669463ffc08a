# vexo_xml_text: the one XML escaper (tools/xml_text.cpp), linked by the
# tool's timeline picture and by bench/latency_plot. Included by both
# folders; the target is made once, whichever of them is built.
include_guard(GLOBAL)
add_library(vexo_xml_text STATIC ${PROJECT_SOURCE_DIR}/tools/xml_text.cpp)
target_include_directories(vexo_xml_text PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(vexo_xml_text PRIVATE vexo::warnings)
