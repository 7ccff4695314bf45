# Writes every page given in PAGES into OUT as a C++ string constant named
# after the file (login.html -> quaylock::web::kLoginHtml,
# auth_deny.html -> quaylock::web::kAuthDenyHtml), byte for byte.
#
# PAGES arrives either as a CMake list or, when a custom command passed the
# list through the shell unquoted, as one text of space-separated paths.
if(PAGES MATCHES ";")
  set(page_list ${PAGES})
else()
  separate_arguments(page_list UNIX_COMMAND "${PAGES}")
endif()

set(out "// Generated from src/web/*.html; do not edit.\n#include <string_view>\n\nnamespace quaylock::web {\n")
foreach(page IN LISTS page_list)
  get_filename_component(base ${page} NAME_WE)
  if(NOT base MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "embed_pages: ${page}: page names must be lower case, digits and '_'")
  endif()
  string(REPLACE "_" ";" parts ${base})
  set(ident "k")
  foreach(p IN LISTS parts)
    if(p STREQUAL "")
      continue()
    endif()
    string(SUBSTRING ${p} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${p} 1 -1 rest)
    string(APPEND ident "${first}${rest}")
  endforeach()
  string(APPEND ident "Html")
  file(READ ${page} content HEX)
  if(content STREQUAL "")
    # A zero-length array is not C++; an empty page is an empty view.
    string(APPEND out "extern const std::string_view ${ident}{};\n")
    continue()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
  # The array holds exactly the file's bytes (no terminating NUL), and the
  # view over it is constant-initialised, so it is usable from any static
  # initialiser.
  string(APPEND out "namespace {\nconstexpr char ${ident}Data[] = {${bytes}};\n}  // namespace\n")
  string(APPEND out "extern const std::string_view ${ident}(${ident}Data, sizeof(${ident}Data));\n")
endforeach()
string(APPEND out "}  // namespace quaylock::web\n")

# Rewrite only on change, so an unchanged page does not recompile anything.
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
