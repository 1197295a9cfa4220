// The web view's extension (the GTK shell's web process module, built from
// src/shell/gtk_web_extension) compiled into the executable; its file name
// is KIVO_WEB_EXTENSION_FILE.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kivo::webextension {

// The bytes of the embedded file at `path` ("/" + KIVO_WEB_EXTENSION_FILE),
// or nullopt when there is none. The bytes live for the whole process. Any
// thread.
std::optional<std::string_view> Find(std::string_view path);

// Number of embedded files (1; 0 in a build without the extension).
size_t Count();

}  // namespace kivo::webextension
