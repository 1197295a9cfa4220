// The crash journal: the unsaved text of open documents, so that text typed
// since the last save survives a crash, a kill or a power loss.
//
// Each document has an entry file and, beside it, a log of changes:
//  - The entry holds the JSON object {"path": <document path>, "text": <text>,
//    "gen": <generation>}; it is written whole through platform::ReplaceFile
//    (a temporary file renamed over the old entry), so it is always either the
//    previous text or the new one, never a mix. Its name is derived from the
//    document's path, so writing the same document again replaces it.
//  - The log (the entry's name + ".log") holds one JSON object per line, each a
//    change of the text since the entry was written: {"gen", "from", "to",
//    "text", "length"} replaces the UTF-16 code units [from, to) of the text
//    with "text", after which the text is "length" units long. Only changes of
//    the entry's own generation count, so a log left by an earlier entry (a
//    crash between writing the entry and removing its old log) is ignored, as
//    is a last line cut off by a crash.
// Typing into a large document thus costs one small appended line per write
// instead of the whole text.
//
// Threads: every function may be called from any thread. Calls for the same
// document must not overlap (the page makes them one after another).
#pragma once

#include <cstdint>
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
  // its earlier entry and log; `gen` names this text for the changes that
  // Append adds to it. The files are readable by the user only. On failure
  // returns the error (with its kind) and leaves the earlier entry.
  Error Write(const std::string& path, const std::string& text, const std::string& gen = "") const;

  // Adds a change to the entry of `path` written with generation `gen`: the
  // UTF-16 code units [from, to) of its text are replaced by `text`, after
  // which the text is `length` units long. Returns once the change is on
  // disk. A change that does not fit the text (wrong generation, range or
  // length) is not detected here; Entries skips it and every later one.
  Error Append(const std::string& path, const std::string& gen, uint64_t from, uint64_t to,
               const std::string& text, uint64_t length) const;

  // Removes the entry of `path` and its log. Removing an entry that does not
  // exist succeeds.
  Error Remove(const std::string& path) const;

  // Every entry with its logged changes applied, as a JSON array of
  // {"path", "text"} objects in no particular order. Unreadable or malformed
  // entry files are skipped (and left in place); a missing folder gives the
  // empty array. Changes are applied in order up to the first one that is
  // cut off or does not fit.
  nlohmann::json Entries() const;

  // The file that holds the entry of `path`, and the file of its changes.
  std::string EntryFile(const std::string& path) const;
  std::string LogFile(const std::string& path) const { return EntryFile(path) + ".log"; }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace kivo::core
