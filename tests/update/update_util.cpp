/*
 * Builds and deliberately damages ZIP archives, serves canned HTTP answers from a background
 * thread, and reads back what a program printed or left on disk. A test registers answers with the
 * server by path; each request copies its answer under the server's mutex and then plays it out
 * without the lock, so answers can change while the server runs. The archive helpers work on
 * finished files: an archive is written first and its header bytes are patched afterwards.
 */
#include "update/update_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "support/temp_dir.h"

namespace kivo::testing {

// Returns void because the ASSERT macros can only be used in such functions.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries, bool store) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << path << " failed: " << err;
  for (const ZipEntry& e : entries) {
    if (e.dir) {
      ASSERT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
      continue;
    }
    // The final 0 tells libzip not to free the buffer. It does not copy the data either, so
    // `entries` must stay alive until zip_close has read it.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr) << zip_strerror(za);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // A successful add hands the source to the archive; after a failed one it is still ours, and
    // it has to be freed before the assertion below returns.
    if (idx < 0) zip_source_free(src);
    ASSERT_GE(idx, 0) << zip_strerror(za);
    if (store) {
      ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0), 0);
    }
  }
  if (entries.empty()) {
    // libzip writes no file for an archive without entries: write the bare
    // end-of-central-directory record, which is a valid empty archive.
    zip_discard(za);
    // The record is 22 bytes: a 4-byte signature and 18 zero bytes for the counts, sizes, offset
    // and comment length.
    std::string eocd("PK\x05\x06", 4);
    eocd.append(18, '\0');
    WriteFile(path, eocd);
    return;
  }
  // Nothing reaches the disk until this call, so write and compression errors show up here.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// The CRC field lies 14 bytes into a local header and 16 into a central one. Both searches take
// the first match, so the entry's data must not contain the central signature by chance.
void CorruptFirstCrc(const std::string& path) {
  std::string bytes = ReadFile(path);
  const std::string local("PK\x03\x04", 4), central("PK\x01\x02", 4);
  size_t l = bytes.find(local);
  size_t c = bytes.find(central);
  ASSERT_NE(l, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  // XOR with a non-zero value always changes the byte, and using the same one on both copies keeps
  // the two headers in agreement.
  bytes[l + 14] = static_cast<char>(bytes[l + 14] ^ 0x5a);
  bytes[c + 16] = static_cast<char>(bytes[c + 16] ^ 0x5a);
  WriteFile(path, bytes);
}

void SetFirstDeclaredSize(const std::string& path, uint32_t size) {
  std::string bytes = ReadFile(path);
  const std::string local("PK\x03\x04", 4), central("PK\x01\x02", 4);
  size_t l = bytes.find(local);
  size_t c = bytes.find(central);
  ASSERT_NE(l, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  // The field is little-endian, 22 bytes into the local header and 24 into the central one. A size
  // of 1000 (0x3E8) is written as E8 03 00 00.
  for (int i = 0; i < 4; ++i) {
    bytes[l + 22 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    bytes[c + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  WriteFile(path, bytes);
}

// Binding happens before the thread starts, so the port is known once the constructor ends. The
// wait at the end means that a client can connect, and the destructor can stop the server,
// straight away.
UpdateServer::UpdateServer() {
  server_.Get(R"(/.*)",
              [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  // The flag goes first: silent and endless answers poll it, and joining the thread would
  // otherwise wait for a handler that is still busy.
  stopping_ = true;
  server_.stop();
  thread_.join();
}

std::string UpdateServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

// A later call for the same path replaces the earlier answer whole, whichever setter made it.
void UpdateServer::Set(const std::string& path, std::string body, int status,
                       std::string content_type) {
  std::lock_guard lock(mu_);
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  answers_[path] = std::move(a);
}

// `sent` has to be smaller than the body for the answer to be cut short.
void UpdateServer::SetTruncated(const std::string& path, std::string body, size_t sent) {
  std::lock_guard lock(mu_);
  Answer a;
  a.body = std::move(body);
  a.content_type = "application/zip";
  a.sent = sent;
  a.truncated = true;
  answers_[path] = std::move(a);
}

void UpdateServer::SetEndless(const std::string& path) {
  std::lock_guard lock(mu_);
  Answer a;
  a.endless = true;
  answers_[path] = std::move(a);
}

void UpdateServer::SetSilent(const std::string& path) {
  std::lock_guard lock(mu_);
  Answer a;
  a.silent = true;
  answers_[path] = std::move(a);
}

void UpdateServer::SetRedirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mu_);
  Answer a;
  a.status = 302;
  a.location = location;
  answers_[path] = std::move(a);
}

void UpdateServer::OnRequest(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> UpdateServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void UpdateServer::Handle(const httplib::Request& req, httplib::Response& res) {
  std::function<void(const std::string&)> hook;
  Answer a;
  bool found = false;
  {
    // The hook and the answer are copied so that the lock is free when the hook runs; a hook may
    // then call Set or Requests without a deadlock. As the answer is already chosen, what a hook
    // sets takes effect from the next request on.
    std::lock_guard lock(mu_);
    requests_.push_back(req.path);
    hook = hook_;
    auto it = answers_.find(req.path);
    if (it != answers_.end()) {
      a = it->second;
      found = true;
    }
  }
  if (hook) hook(req.path);
  if (!found) {
    res.status = 404;
    return;
  }
  if (a.silent) {
    // Five minutes is a backstop; normally the client gives up or the server is destroyed first.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    res.status = 500;
    return;
  }
  res.status = a.status;
  if (a.endless) {
    // The provider runs after Handle has returned, so it captures only the server and no local
    // variable. Returning false ends the body, either at shutdown or when the client has gone.
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](size_t, httplib::DataSink& sink) {
                                       static const std::string chunk(64 * 1024, '\0');
                                       if (stopping_ || !sink.write(chunk.data(), chunk.size())) {
                                         return false;
                                       }
                                       // Counted only after a successful write, so a failed chunk
                                       // is not included.
                                       endless_sent_ += chunk.size();
                                       return true;
                                     });
    return;
  }
  if (!a.location.empty()) {
    res.set_header("Location", a.location);
    return;
  }
  if (a.truncated) {
    // The provider outlives this call, so the body moves into shared ownership that the lambda
    // keeps alive.
    auto body = std::make_shared<std::string>(std::move(a.body));
    size_t sent = a.sent;
    res.set_content_provider(body->size(), a.content_type,
                             [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                               // With a body of 1000 bytes and `sent` at 400, the headers promise
                               // 1000, the first call writes 400, and the connection then closes
                               // 600 bytes short.
                               if (offset < sent) sink.write(body->data() + offset, sent - offset);
                               return false;  // drops the connection
                             });
    return;
  }
  res.set_content(a.body, a.content_type.c_str());
}

ProgramOutput ParseOutput(const std::string& out) {
  ProgramOutput result;
  bool last_was_log = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    size_t digits = line.find_first_not_of("0123456789");
    // A log line is a number, a space and a bracket. For "12 [Info] ok" `digits` is 2, and the
    // message kept is "[Info] ok".
    if (digits != std::string::npos && digits > 0 && line.compare(digits, 2, " [") == 0) {
      std::string msg = line.substr(digits + 1);
      // The storage library's own line at load time is not the update's.
      last_was_log = !msg.starts_with("[Info] --db dsn:");
      if (last_was_log) result.log.push_back(std::move(msg));
    } else if (line.starts_with("Extracting file: ")) {
      result.extracting.push_back(line);
      // Clearing the flag keeps a blank line after this one from being added to an older log
      // message.
      last_was_log = false;
    } else if (line.empty() && last_was_log) {
      // A message that ends in a line feed prints as its text and then a blank line, so the blank
      // line is given back to it. Only the first one counts, and none after the skipped storage
      // line.
      result.log.back().push_back('\n');
      last_was_log = false;
    } else {
      last_was_log = false;
    }
  }
  return result;
}

std::string ProgramOutput::Text() const {
  std::string all;
  for (const std::string& m : log) all += m + "\n";
  for (const std::string& m : extracting) all += m + "\n";
  return all;
}

void CopyProgram(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  // The mode is set to exactly 0755, whatever the source file had.
  std::filesystem::permissions(
      to, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
              std::filesystem::perms::others_exec);
}

bool SameContent(const std::string& a, const std::string& b) {
  std::unique_ptr<FILE, int (*)(FILE*)> fa(std::fopen(a.c_str(), "rb"), &std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> fb(std::fopen(b.c_str(), "rb"), &std::fclose);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
    // fread returns a short count only at the end of a file or on an error, so differing counts
    // mean differing lengths or a failed read.
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    // Zero bytes from both can also mean that both reads failed, which must not pass as equal.
    if (na == 0) return !std::ferror(fa.get()) && !std::ferror(fb.get());
  }
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code form, a missing or unreadable directory gives an empty list instead of an
  // exception, so callers who care must check that it exists.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    // Recorded apart from the value, so that a variable set to an empty string is not confused
    // with one that was unset. The value is copied because setenv may invalidate the pointer from
    // getenv.
    had_ = true;
    old_ = v;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace kivo::testing
