// The crash journal: the unsaved text of open documents, one file per
// document, so that text typed since the last save survives a crash, a kill
// or a power loss. Each entry is written whole through platform::ReplaceFile
// (a temporary file renamed over the old entry), so an entry is always either
// the previous text or the new one, never a mix.
//
// An entry file holds the JSON object {"path": <document path>, "text":
// <unsaved text>}; its name is derived from the document's path, so writing
// the same document again replaces its entry.
//
// Threads: every function may be called from any thread. Two writes of the
// same document at the same time leave one of the two texts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace kivo::core {

// The folder of the user's journal: $XDG_DATA_HOME/kivo/journal, or
// ~/.local/share/kivo/journal when XDG_DATA_HOME is unset or empty.
std::string DefaultJournalDir();

class Journal {
 public:
  // A journal kept in `dir`; the folder is created (mode 0700) on the first
  // write.
  explicit Journal(std::string dir) : dir_(std::move(dir)) {}

  // Records `text` as the unsaved text of the document at `path`, replacing
  // its earlier entry. The entry file is readable by the user only. On
  // failure returns the error (with its kind) and leaves the earlier entry.
  Error Write(const std::string& path, const std::string& text) const;

  // Removes the entry of `path`. Removing an entry that does not exist
  // succeeds.
  Error Remove(const std::string& path) const;

  // Every entry, as a JSON array of {"path", "text"} objects in no particular
  // order. Unreadable or malformed entry files are skipped (and left in
  // place); a missing folder gives the empty array.
  nlohmann::json Entries() const;

  // The file that holds the entry of `path`.
  std::string EntryFile(const std::string& path) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace kivo::core
