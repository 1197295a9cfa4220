// The built page (frontend/dist) compiled into the executable.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kivo::webassets {

// The bytes of the asset at `path` ("/index.html", "/assets/x.js"), or nullopt
// when there is none. The bytes live for the whole process. Any thread.
std::optional<std::string_view> Find(std::string_view path);

// Number of embedded files.
size_t Count();

}  // namespace kivo::webassets
