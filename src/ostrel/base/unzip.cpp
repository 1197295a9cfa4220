/*
 * Unpacks a ZIP archive with libzip in two passes. The first pass records each entry's name,
 * target path, kind and declared size, and the sum of the sizes is held against the caller's limit
 * and the free disk space. The second pass walks the same list in order, creating directories and
 * streaming file contents to disk. A name that TargetPath refuses is only recorded as an empty
 * target in the first pass, and stops the unpacking when the second pass reaches it.
 */
#include "ostrel/base/unzip.h"

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/file.h"

namespace ostrel::base {
namespace {

constexpr char kSep = '/';

// The file-type bits of the Unix mode an archive records for an entry, and
// their value for a folder (as the ZIP format stores them, whatever system
// reads it).
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixDirectory = 0040000;

struct ZipCloser {
  // The archive is only read: discard never writes it back.
  void operator()(zip_t* za) const { zip_discard(za); }
};
// An entry handle must be closed before its archive. That holds because the handle is local to
// ExtractFile while Unzip owns the archive.
struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// Where the entry `name` lands: dest joined with `prefix` and the cleaned
// name. Empty when the name is refused: absolute, holding a ".." element, or
// nothing once cleaned.
std::string TargetPath(const std::string& dest, const std::string& prefix, std::string_view name) {
  if (name.empty() || name.front() == kSep) return {};
  size_t i = 0;
  // The bound is inclusive so that the empty element after a trailing slash is visited too; end +
  // 1 then moves past the size and ends the loop.
  while (i <= name.size()) {
    size_t end = name.find(kSep, i);
    if (end == std::string_view::npos) end = name.size();
    // The raw elements are tested before CleanPath runs, because cleaning would turn "a/../x" into
    // a harmless-looking "x". Only a whole element counts, so "..x" is allowed.
    if (name.substr(i, end - i) == "..") return {};
    i = end + 1;
  }
  std::string rel = CleanPath(name);
  if (rel == ".") return {};
  std::string base = CleanPath(dest);
  // The prefix is glued on without a separator and is not cleaned: "new-" and "sub/a.txt" give
  // "new-sub/a.txt", which renames the top element only.
  std::string target = prefix + rel;
  if (base == ".") return target;
  // The root already ends in a slash, so adding another would give "//new-x" instead of "/new-x".
  if (base.back() == kSep) return base + target;  // the root
  return base + kSep + target;
}

// A directory entry: its name ends with a slash or its recorded attributes
// say so (Unix mode bits, or the MS-DOS directory attribute).
bool IsDirectory(zip_t* za, zip_uint64_t index, const char* name) {
  size_t len = std::strlen(name);
  if (len > 0 && name[len - 1] == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // When the attributes cannot be read, the entry is handled as a file.
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  // The meaning of the attribute bits depends on the system that wrote the entry, so an unlisted
  // system counts as a file unless the name ended in a slash.
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      // The Unix mode sits in the upper 16 bits. A folder with mode 040755 masks to 040000 and
      // matches, while a plain file with 0100644 masks to 0100000 and does not.
      return ((attr >> 16) & kUnixTypeMask) == kUnixDirectory;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attr & 0x10) != 0;
    default:
      return false;
  }
}

kivo::Error ExtractFile(zip_t* za, zip_uint64_t index, const char* name, const std::string& target,
                        uint64_t declared_size) {
  std::string line = "Extracting file: " + target + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  // Removing the name first means a fresh file is created instead of the old one being
  // overwritten, so on Unix a process still holding the old file keeps its content. A missing file
  // makes remove fail, which is fine, so the result is ignored.
  std::remove(target.c_str());
  kivo::Result<kivo::platform::File> file = kivo::platform::File::Create(target);
  if (file.error) return file.error;

  std::unique_ptr<zip_file_t, ZipFileCloser> content(zip_fopen_index(za, index, 0));
  if (!content) {
    return kivo::Error(std::string("zip entry ") + name + ": " +
                       zip_error_strerror(zip_get_error(za)));
  }
  std::vector<char> buf(64 * 1024);
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(content.get(), buf.data(), buf.size());
    if (n < 0) {
      return kivo::Error(std::string("zip entry ") + name + ": " +
                         zip_error_strerror(zip_file_get_error(content.get())));
    }
    // The loop has to read up to this 0, since libzip compares the checksum on reaching the end of
    // the data. A mismatch therefore shows up as a negative n after the content has been written.
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    // Tested before the write, so the file never grows past its declared size, on which the limit
    // and free-space checks rely. With 70000 declared, a first read of 65536 passes, and a second
    // of 5000 makes 70536 and fails.
    if (written > declared_size) {
      return kivo::Error(kivo::ErrorCode::kTooLarge,
                         std::string("zip entry ") + name + ": longer than the " +
                             std::to_string(declared_size) + " bytes it declares");
    }
    if (kivo::Error e = file.value.WriteAll(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return e;
    }
  }
  return {};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == kSep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find(kSep, i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element can be cancelled. "a/../../b" drops a, keeps the second ".." and gives
      // "../b", whereas "/../b" gives "/b" because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, kSep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(kSep);
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

kivo::Error Unzip(const std::string& archive, const std::string& prefix, const std::string& dest,
                  const UnzipLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The text is copied into a string before zip_error_fini, which frees the message that
    // zip_error_strerror may point to.
    std::string text = "open " + archive + ": " + zip_error_strerror(&err);
    zip_error_fini(&err);
    return kivo::Error(text);
  }

  // Every entry's name, kind and declared size, checked before anything is
  // written.
  struct Entry {
    std::string name;
    std::string target;
    bool dir = false;
    uint64_t size = 0;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // The raw flag returns the name's bytes as stored, without guessing or converting their
    // encoding.
    const char* name = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr) {
      return kivo::Error("zip entry " + std::to_string(i) + ": " +
                         zip_error_strerror(zip_get_error(za.get())));
    }
    Entry e{name, TargetPath(dest, prefix, name), IsDirectory(za.get(), index, name), 0};
    if (!e.dir) {
      zip_stat_t st;
      zip_stat_init(&st);
      // A size that libzip does not mark as valid is an error, as the totals below would otherwise
      // rest on an unknown number.
      if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        return kivo::Error(std::string("zip entry ") + name + ": " +
                           zip_error_strerror(zip_get_error(za.get())));
      }
      e.size = st.size;
      // The sum sticks at the maximum instead of wrapping. With total at UINT64_MAX - 10, adding
      // 50 would wrap to 39 and slip under the limits.
      total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
    }
    entries.push_back(std::move(e));
  }
  if (limits.max_total_bytes > 0 && total > limits.max_total_bytes) {
    return kivo::Error(kivo::ErrorCode::kTooLarge,
                       "unpack " + archive + ": " + std::to_string(total) + " bytes, more than " +
                           std::to_string(limits.max_total_bytes));
  }

  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return kivo::Error("mkdir " + dest + ": " + ec.message());
  // The free space is asked for only now because the query needs an existing path. If it fails,
  // the check is skipped and unpacking goes on.
  std::filesystem::space_info space = std::filesystem::space(dest, ec);
  if (!ec && total > space.available) {
    return kivo::Error(kivo::ErrorCode::kNoSpace,
                       "unpack " + archive + ": " + std::to_string(total) + " bytes, only " +
                           std::to_string(space.available) + " free in " + dest);
  }

  // The first pass adds one element for each archive entry, directories and refused names
  // included, so i is also the entry's index in the archive. Dropping or sorting elements would
  // extract the wrong content.
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.target.empty()) {
      return kivo::Error("zip entry " + e.name + ": illegal file path outside " + dest);
    }
    if (e.dir) {
      std::filesystem::create_directories(e.target, ec);  // a failure shows at a later file
      continue;
    }
    if (kivo::Error err = ExtractFile(za.get(), i, e.name.c_str(), e.target, e.size)) return err;
  }
  return {};
}

}  // namespace ostrel::base
