#include "ostrel/base/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace ostrel::base {
namespace {

constexpr char kSep = '/';

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

struct ZipCloser {
  // The archive is only read: discard never writes it back.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where an entry named `prefixed_name` lands: dest joined with the name and
// cleaned. Empty when that path does not lie inside `dest` (it is `dest`
// itself or climbs out of it).
std::string TargetPath(const std::string& dest, const std::string& prefixed_name) {
  std::string_view name = prefixed_name;
  while (!name.empty() && name.front() == kSep) name.remove_prefix(1);
  std::string rel = CleanPath(name);
  if (rel == "." || rel == ".." || rel.starts_with("../")) return {};
  std::string base = CleanPath(dest);
  if (base == ".") return rel;
  if (base.back() == kSep) return base + rel;  // the root
  return base + kSep + rel;
}

// A directory entry: its name ends with a slash or its recorded attributes
// say so (Unix mode bits, or the MS-DOS directory attribute).
bool IsDirectory(zip_t* za, zip_uint64_t index, const char* name) {
  size_t len = std::strlen(name);
  if (len > 0 && name[len - 1] == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return ((attr >> 16) & S_IFMT) == S_IFDIR;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attr & 0x10) != 0;
    default:
      return false;
  }
}

kivo::Error WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kivo::Error(ErrnoText("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

kivo::Error ExtractFile(zip_t* za, zip_uint64_t index, const char* name,
                        const std::string& target) {
  std::string line = "Extracting file: " + target + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  std::remove(target.c_str());
  Fd file(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return kivo::Error(ErrnoText("open", target, errno));

  std::unique_ptr<zip_file_t, ZipFileCloser> content(zip_fopen_index(za, index, 0));
  if (!content) {
    return kivo::Error(std::string("zip entry ") + name + ": " +
                       zip_error_strerror(zip_get_error(za)));
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    zip_int64_t n = zip_fread(content.get(), buf.data(), buf.size());
    if (n < 0) {
      return kivo::Error(std::string("zip entry ") + name + ": " +
                         zip_error_strerror(zip_file_get_error(content.get())));
    }
    if (n == 0) break;
    if (kivo::Error e = WriteAll(file.get(), buf.data(), static_cast<size_t>(n), target)) {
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

kivo::Error Unzip(const std::string& archive, const std::string& prefix, const std::string& dest) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = "open " + archive + ": " + zip_error_strerror(&err);
    zip_error_fini(&err);
    return kivo::Error(text);
  }

  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return kivo::Error("mkdir " + dest + ": " + ec.message());

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr) {
      return kivo::Error("zip entry " + std::to_string(i) + ": " +
                         zip_error_strerror(zip_get_error(za.get())));
    }
    std::string target = TargetPath(dest, prefix + name);
    if (target.empty()) {
      return kivo::Error(std::string("zip entry ") + name + ": illegal file path outside " + dest);
    }
    if (IsDirectory(za.get(), index, name)) {
      std::filesystem::create_directories(target, ec);  // a failure shows at a later file
      continue;
    }
    if (kivo::Error e = ExtractFile(za.get(), index, name, target)) return e;
  }
  return {};
}

}  // namespace ostrel::base
