# Writes the pages given in PAGES and the static assets given in ASSETS into
# OUT as C++ constants, byte for byte.
#
# A page becomes quaylock::web::k<Name>Html (login.html -> kLoginHtml,
# auth_deny.html -> kAuthDenyHtml), and the CSP source of its one inline
# <script> block becomes k<Name>ScriptHash ("sha256-<base64>", empty when the
# page has no script), so the browser runs that script and nothing else.
#
# An asset is served under /assets/ with a content hash in its name
# (dm-sans.css -> /assets/dm-sans.<hash>.css), so that it can be cached for
# good. In pages and style sheets, {{asset:NAME}} stands for the served path of
# the asset NAME; style sheets are hashed after their markers are filled, so a
# changed font also renames the sheet that points at it. {{inline:NAME}} stands
# for the asset itself as a data: URL, for a page shown where /assets/ cannot
# be reached (the deny page, on the guarded site's own origin).
#
# PAGES and ASSETS arrive either as CMake lists or, when a custom command
# passed a list through the shell unquoted, as one text of space-separated
# paths.
foreach(var PAGES ASSETS)
  if("${${var}}" MATCHES ";")
    set(${var}_list ${${var}})
  else()
    separate_arguments(${var}_list UNIX_COMMAND "${${var}}")
  endif()
endforeach()

# The base64 form of a hex text (an even number of digits).
function(hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    math(EXPR left "${n} - ${i}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} chunk)
    # Pad the group to 24 bits; the padded sextets become "=".
    math(EXPR v "0x${chunk} << (24 - ${take} * 4)")
    math(EXPR chars "${take} / 2 + 1")
    foreach(k RANGE 3)
      if(k LESS chars)
        math(EXPR idx "(${v} >> (18 - ${k} * 6)) & 63")
        string(SUBSTRING "${alphabet}" ${idx} 1 c)
        string(APPEND result "${c}")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR i "${i} + ${take}")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# A C++ identifier from a file name: dm_sans.html -> DmSans.
function(camel_name base out_var)
  string(REGEX REPLACE "[^A-Za-z0-9]+" ";" parts "${base}")
  set(ident "")
  foreach(p IN LISTS parts)
    if(p STREQUAL "")
      continue()
    endif()
    string(SUBSTRING ${p} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${p} 1 -1 rest)
    string(APPEND ident "${first}${rest}")
  endforeach()
  set(${out_var} "${ident}" PARENT_SCOPE)
endfunction()

# Appends to `out` a constant array named `ident` over the bytes given in hex.
# The array holds exactly those bytes (no terminating NUL) and the view over
# it is constant-initialised, so it is usable from any static initialiser.
macro(append_bytes ident hex)
  if("${hex}" STREQUAL "")
    # A zero-length array is not C++; an empty text is an empty view.
    string(APPEND out "constexpr std::string_view ${ident}{};\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND out "constexpr char ${ident}Data[] = {${bytes}};\n")
    string(APPEND out "constexpr std::string_view ${ident}(${ident}Data, sizeof(${ident}Data));\n")
  endif()
endmacro()

# Replaces every {{asset:NAME}} and {{inline:NAME}} in the variable `text_var`.
macro(fill_asset_markers text_var where)
  string(REGEX MATCHALL "{{inline:[^}]*}}" inline_markers "${${text_var}}")
  foreach(m IN LISTS inline_markers)
    string(REGEX REPLACE "^{{inline:(.*)}}$" "\\1" marker_name "${m}")
    if(NOT DEFINED asset_hex_${marker_name})
      message(FATAL_ERROR "embed_pages: ${where}: no font asset named ${marker_name} to inline")
    endif()
    hex_to_base64("${asset_hex_${marker_name}}" inline_b64)
    string(REPLACE "${m}" "data:${asset_type_${marker_name}};base64,${inline_b64}" ${text_var} "${${text_var}}")
  endforeach()
  string(REGEX MATCHALL "{{asset:[^}]*}}" markers "${${text_var}}")
  foreach(m IN LISTS markers)
    string(REGEX REPLACE "^{{asset:(.*)}}$" "\\1" marker_name "${m}")
    if(NOT DEFINED asset_path_${marker_name})
      message(FATAL_ERROR "embed_pages: ${where}: no asset named ${marker_name}")
    endif()
    string(REPLACE "${m}" "${asset_path_${marker_name}}" ${text_var} "${${text_var}}")
  endforeach()
endmacro()

set(out "// Generated from src/web; do not edit.\n#include <span>\n#include <string_view>\n\n#include \"web/pages.h\"\n\nnamespace quaylock::web {\nnamespace {\n")
set(asset_rows "")

# Fonts and other binary assets first, style sheets after them, since style
# sheets name the others.
set(binary_assets "")
set(text_assets "")
foreach(a IN LISTS ASSETS_list)
  if(a MATCHES "\\.css$")
    list(APPEND text_assets ${a})
  else()
    list(APPEND binary_assets ${a})
  endif()
endforeach()
set(asset_index 0)
foreach(a IN LISTS binary_assets text_assets)
  get_filename_component(name ${a} NAME)
  get_filename_component(stem ${a} NAME_WE)
  get_filename_component(ext ${a} LAST_EXT)
  if(ext STREQUAL ".css")
    file(READ ${a} text)
    fill_asset_markers(text ${a})
    string(HEX "${text}" hex)
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".woff2")
    file(READ ${a} hex HEX)
    set(type "font/woff2")
    set(asset_hex_${name} "${hex}")
    set(asset_type_${name} "${type}")
  else()
    message(FATAL_ERROR "embed_pages: ${a}: no content type known for ${ext}")
  endif()
  string(SHA256 digest "${hex}")
  string(SUBSTRING "${digest}" 0 12 short)
  set(asset_path_${name} "/assets/${stem}.${short}${ext}")
  append_bytes(kAsset${asset_index} "${hex}")
  string(APPEND asset_rows "    {\"${asset_path_${name}}\", \"${type}\", kAsset${asset_index}},\n")
  math(EXPR asset_index "${asset_index} + 1")
endforeach()

set(page_decls "")
foreach(page IN LISTS PAGES_list)
  get_filename_component(base ${page} NAME_WE)
  if(NOT base MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "embed_pages: ${page}: page names must be lower case, digits and '_'")
  endif()
  camel_name(${base} ident)
  file(READ ${page} text)
  fill_asset_markers(text ${page})

  set(script_hash "")
  string(FIND "${text}" "<script>" open)
  if(open GREATER_EQUAL 0)
    math(EXPR start "${open} + 8")
    string(SUBSTRING "${text}" ${start} -1 after)
    string(FIND "${after}" "</script>" len)
    if(len LESS 0)
      message(FATAL_ERROR "embed_pages: ${page}: <script> without </script>")
    endif()
    string(SUBSTRING "${after}" 0 ${len} script)
    string(SUBSTRING "${after}" ${len} -1 rest)
    if(rest MATCHES "<script")
      message(FATAL_ERROR "embed_pages: ${page}: more than one script block")
    endif()
    # The hash is of the script's bytes, but string(SHA256) hashes its
    # argument as text: hex digits would be hashed as digits, so give it the
    # script itself.
    string(SHA256 digest "${script}")
    hex_to_base64(${digest} b64)
    set(script_hash "sha256-${b64}")
  elseif(text MATCHES "<script")
    message(FATAL_ERROR "embed_pages: ${page}: only a plain <script> block is allowed")
  endif()

  string(HEX "${text}" hex)
  append_bytes(k${ident}HtmlBytes "${hex}")
  string(APPEND page_decls "extern const std::string_view k${ident}Html = k${ident}HtmlBytes;\n")
  string(APPEND page_decls "extern const std::string_view k${ident}ScriptHash = \"${script_hash}\";\n")
endforeach()

string(APPEND out "constexpr Asset kAssetTable[] = {\n${asset_rows}};\n")
string(APPEND out "}  // namespace\n\n${page_decls}")
string(APPEND out "extern const std::span<const Asset> kAssets(kAssetTable);\n")
string(APPEND out "}  // namespace quaylock::web\n")

# Rewrite only on change, so an unchanged page does not recompile anything.
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
