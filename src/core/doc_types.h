// The kinds of document Kivo opens, one row per file extension. The rows come
// from src/core/doc_types.json, which the page's routes, the open dialog's
// filters and the desktop file are made from as well, so a new kind of
// document is one row there plus its view.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace kivo::core {

struct DocType {
  std::string_view extension;  // lower case, without the dot ("md")
  std::string_view route;      // the page's view for it ("md")
  bool editable;               // saved back by its view
  std::string_view filter;     // the open dialog's group: "text" or "office"
  std::string_view mime;       // MIME type ("text/markdown")
};

// Every row, in table order. Any thread.
std::span<const DocType> DocTypes();

// The row for the extension of the last element of `path` (after its last
// "."), compared without regard to case ("REPORT.PDF" is a PDF); nullptr when
// the path has no extension or Kivo does not open it. Any thread.
const DocType* FindDocType(std::string_view path);

// The open dialog's filters: "文本文件 (…)" with the editable kinds,
// "Office文件 (…)" with the read-only ones, then "所有文件 (*.*)". Any thread.
std::vector<shell::FileFilter> OpenDialogFilters();

}  // namespace kivo::core
