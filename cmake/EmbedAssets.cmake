# cmake -DDIST=<dir> -DOUT=<file.cpp> -P EmbedAssets.cmake
# Writes a C++ source that embeds every file under DIST with the assembler's
# .incbin (no giant array literals to compile) and a sorted lookup table from
# the file's path ("/index.html", "/assets/...") to its bytes.
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(asm "")
set(table "")
set(i 0)
foreach(rel ${files})
  set(abs "${DIST}/${rel}")
  string(REPLACE "\\" "\\\\" abs_esc "${abs}")
  string(REPLACE "\"" "\\\"" abs_esc "${abs_esc}")
  string(APPEND asm
    "asm(\".section .rodata\\n.balign 16\\nkivo_asset_${i}:\\n.incbin \\\"${abs_esc}\\\"\\nkivo_asset_${i}_end:\\n.byte 0\\n.previous\");\n"
    "extern \"C\" const char kivo_asset_${i}[];\nextern \"C\" const char kivo_asset_${i}_end[];\n")
  string(APPEND table "    {\"/${rel}\", kivo_asset_${i}, kivo_asset_${i}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from frontend/dist; do not edit.\n#include \"main/web_assets.h\"\n\n#include <algorithm>\n#include <iterator>\n\n${asm}\nnamespace kivo::webassets {\nnamespace {\nstruct Entry {\n  const char* path;\n  const char* begin;\n  const char* end;\n};\nconst Entry kEntries[] = {\n${table}    {nullptr, nullptr, nullptr},\n};\n}  // namespace\n\nstd::optional<std::string_view> Find(std::string_view path) {\n  const auto* last = std::end(kEntries) - 1;\n  const auto* it = std::lower_bound(std::begin(kEntries), last, path,\n      [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });\n  if (it == last || std::string_view(it->path) != path) return std::nullopt;\n  return std::string_view(it->begin, static_cast<size_t>(it->end - it->begin));\n}\n\nsize_t Count() { return std::size(kEntries) - 1; }\n\n}  // namespace kivo::webassets\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
