# Writes the page scripts as raw string constants.
set(content "// Generated from src/shell/page; do not edit.\n#pragma once\n#include <string_view>\nnamespace kestro::page_scripts {\n")
foreach(script ${SCRIPTS})
  file(READ ${DIR}/${script}.js text)
  string(APPEND content "inline constexpr std::string_view ${script} = R\"KESTRO_JS(${text})KESTRO_JS\";\n")
endforeach()
string(APPEND content "}\n")
file(WRITE ${OUT} "${content}")
