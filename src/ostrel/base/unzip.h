// ZIP extraction of the self-update.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ostrel::base {

// Bounds of one Unzip call.
struct UnzipLimits {
  // The most bytes all file entries together may unpack to; 0 for no bound.
  uint64_t max_total_bytes = 0;
};

// Unpacks every entry of the ZIP file `archive` into the directory `dest`,
// in the order of the archive's central directory, putting `prefix` in front
// of each entry's name: with the prefix "new-" the entry "Kivo" lands as
// dest/new-Kivo and "sub/a.txt" as dest/new-sub/a.txt.
//
// Entry names are checked and cleaned before the prefix is applied: empty
// and "." elements vanish; a name that is absolute, holds a ".." element or
// cleans to nothing is refused with an error naming the entry (so "a/../x"
// can never land on dest/x), and nothing of it is written.
//
// Before anything is written, the sizes the entries declare are added up:
// more than `limits.max_total_bytes` fails with ErrorCode::kTooLarge, more
// than the free space of the file system holding `dest` with
// ErrorCode::kNoSpace. An entry whose content turns out longer than it
// declared fails while it is written.
//
// `dest` is created first, with every missing parent (0777 before the
// umask). Only directory entries create directories (0777); a file entry
// whose folder neither exists nor has an entry of its own fails. Files are
// created with 0666 whatever mode the entry records; an existing file at the
// target is removed first. Each file entry writes
// "Extracting file: <target>\n" to the standard output stream. The content's
// CRC-32 is checked while reading.
//
// Returns success when every entry was unpacked, otherwise the first error
// met (opening the archive, creating `dest`, a refused entry, a bound,
// creating a file, opening or copying an entry); entries unpacked before it
// stay on disk and the failing entry's file may be partly written. Nothing is
// logged. The archive and every file are closed before returning. Safe to
// call from any thread, as long as no two calls write the same files.
kivo::Error Unzip(const std::string& archive, const std::string& prefix, const std::string& dest,
                  const UnzipLimits& limits = {});

// The lexically cleaned form of a '/'-separated path: empty and "." elements
// vanish, ".." removes the element before it (and is dropped at the root of
// an absolute path); "." for a path that cleans to nothing.
std::string CleanPath(std::string_view path);

}  // namespace ostrel::base
