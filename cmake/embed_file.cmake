# Writes the file IN into OUT as one C++ constant, byte for byte:
# `extern const std::string_view NAME` in namespace quaylock::web, declared in
# web/pages.h. Used for documents served as they are (docs/openapi.json).
file(READ ${IN} hex HEX)
set(out "// Generated from ${IN}; do not edit.\n#include <string_view>\n\n#include \"web/pages.h\"\n\nnamespace quaylock::web {\nnamespace {\n")
if("${hex}" STREQUAL "")
  message(FATAL_ERROR "embed_file: ${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(APPEND out "constexpr char kBytes[] = {${bytes}};\n}  // namespace\n\n")
string(APPEND out "extern const std::string_view ${NAME}(kBytes, sizeof(kBytes));\n")
string(APPEND out "}  // namespace quaylock::web\n")

# Rewrite only on change, so an unchanged document does not recompile anything.
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
