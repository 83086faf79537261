# Turns exports.list (one symbol per line, '#' starts a comment) into a GNU
# linker version script that exports exactly those symbols.
file(STRINGS ${IN} _lines)
set(_out "LIBBSP_1 {\n  global:\n")
foreach(_l IN LISTS _lines)
  string(REGEX REPLACE "#.*$" "" _l "${_l}")
  string(STRIP "${_l}" _l)
  if(NOT _l STREQUAL "")
    string(APPEND _out "    ${_l};\n")
  endif()
endforeach()
string(APPEND _out "  local:\n    *;\n};\n")
file(WRITE ${OUT}.tmp "${_out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
