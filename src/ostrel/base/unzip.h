// ZIP extraction of the self-update.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ostrel::base {

// Unpacks every entry of the ZIP file `archive` into the directory `dest`,
// in the order of the archive's central directory, putting `prefix` in front
// of each entry's name: with the prefix "new-" the entry "Kivo" lands as
// dest/new-Kivo and "sub/a.txt" as dest/new-sub/a.txt.
//
// `dest` is created first, with every missing parent (0777 before the
// umask). Only directory entries create directories (0777); a file entry
// whose folder neither exists nor has an entry of its own fails. Files are
// created with 0666 whatever mode the entry records; an existing file at the
// target is removed first. An entry whose target would lie outside `dest`
// (for example "x/../../y") is refused with an error and nothing of it is
// written. Each file entry writes "Extracting file: <target>\n" to the
// standard output stream. The content's CRC-32 is checked while reading.
//
// Returns success when every entry was unpacked, otherwise the first error
// met (opening the archive, creating `dest`, a refused entry, creating a
// file, opening or copying an entry); entries unpacked before it stay on disk
// and the failing entry's file may be partly written. Nothing is logged. The
// archive and every file are closed before returning. Safe to call from any
// thread, as long as no two calls write the same files.
kivo::Error Unzip(const std::string& archive, const std::string& prefix, const std::string& dest);

// The lexically cleaned form of a '/'-separated path: empty and "." elements
// vanish, ".." removes the element before it (and is dropped at the root of
// an absolute path); "." for a path that cleans to nothing.
std::string CleanPath(std::string_view path);

}  // namespace ostrel::base
