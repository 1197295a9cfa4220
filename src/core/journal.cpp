/*
 * Keeps the unsaved text of documents on disk as a full snapshot plus a log of edits, and rebuilds
 * the text from the two. Write stores the snapshot and drops the old log, Append adds one JSON
 * line per edit, and Entries reads both files back and replays the log through ApplyLog. The
 * generation string ties them together: a logged edit counts only when it names the snapshot's
 * generation, so Append relies on an earlier Write with the same path and generation. Text is
 * stored as UTF-8 but edited as UTF-16, because the logged offsets count UTF-16 units.
 */
#include "core/journal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/file.h"

namespace kivo::core {
namespace {

// Entries picks its files by this ending. A log's name ends in ".journal.log", so it is not taken
// for an entry.
constexpr const char* kSuffix = ".journal";

// FNV-1a, 64 bits: a stable name for a path across runs and builds.
std::string HashName(const std::string& path) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits and the closing NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Creates `dir` and its missing parents, the last one private to the user.
Error MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // `ec` is there so that a failure does not throw. It is not looked at; the caller gets the
  // result of CreatePrivateDir.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  return platform::CreatePrivateDir(dir);
}

// Removes `file`; a file that is not there is removed already.
Error RemoveFile(const std::string& file) {
  Error err = platform::RemoveFile(file);
  if (err.code() == ErrorCode::kNotFound) return Error();
  return err;
}

// UTF-8 (valid: it comes from the JSON parser) to UTF-16 code units.
std::u16string ToUtf16(const std::string& s) {
  std::u16string out;
  // Enough for any valid input: one to three bytes give one unit, four bytes give two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xE4 is below 0xF0, so it starts three bytes
    // and itself carries the top four bits of the code point.
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600: its top bits,
      // 0x3D, give 0xD83D and its low ten, 0x200, give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] < 0xE000) {
      // The ++i consumes the low half, so the loop does not meet it again as an unpaired
      // surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // For example U+20AC splits into 0x2, 0x02 and 0x2C, giving the bytes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// `text` with the changes of generation `gen` in `log` applied, in order, up
// to the first line that is cut off or does not fit.
std::string ApplyLog(const std::string& text, const std::string& gen, const std::string& log) {
  std::u16string units;
  // Conversion waits for the first usable change, so a text without one is returned byte for byte
  // and costs no conversion.
  bool converted = false;
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    if (end == std::string::npos) break;  // a last line without its end was cut off
    // With exceptions off, a malformed line gives a discarded value, which fails the is_object
    // test below.
    nlohmann::json change = nlohmann::json::parse(log.begin() + static_cast<std::ptrdiff_t>(start),
                                                  log.begin() + static_cast<std::ptrdiff_t>(end),
                                                  nullptr, false);
    // Moved on before the checks, so that `continue` goes to the next line instead of reading this
    // one again.
    start = end + 1;
    if (!change.is_object()) break;
    const auto gen_it = change.find("gen");
    // A line of another generation is skipped rather than ending the replay, since lines of the
    // wanted generation may follow it.
    if (gen_it == change.end() || !gen_it->is_string() || *gen_it != gen) continue;
    const auto from = change.find("from");
    const auto to = change.find("to");
    const auto insert = change.find("text");
    const auto length = change.find("length");
    // The unsigned test also refuses negative and fractional numbers, so the conversions below
    // keep the value. Stopping here matters: later offsets count from the text this change would
    // have made.
    if (from == change.end() || to == change.end() || insert == change.end() ||
        length == change.end() || !from->is_number_unsigned() || !to->is_number_unsigned() ||
        !insert->is_string() || !length->is_number_unsigned()) {
      break;
    }
    if (!converted) {
      units = ToUtf16(text);
      converted = true;
    }
    const uint64_t f = *from;
    const uint64_t t = *to;
    const std::u16string inserted = ToUtf16(insert->get<std::string>());
    // The order of the tests keeps the subtractions from wrapping: f <= t, then t <= size. For
    // "hello", replacing [1, 3) with "XYZ" gives 5 - 2 + 3 = 6, so `length` must be 6, and the
    // text becomes "hXYZlo".
    if (f > t || t > units.size() || units.size() - (t - f) + inserted.size() != *length) break;
    units.replace(f, t - f, inserted);
  }
  return converted ? ToUtf8(units) : text;
}

}  // namespace

std::string DefaultJournalDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data && *data) {
    base = data;
  } else {
    // With HOME unset or empty too, the folder lies under /tmp.
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  return base + "/kivo/journal";
}

std::string Journal::EntryFile(const std::string& path) const {
  return dir_ + "/" + HashName(path) + kSuffix;
}

Error Journal::Write(const std::string& path, const std::string& text,
                     const std::string& gen) const {
  if (Error err = MakeDir(dir_)) return err;
  nlohmann::json entry = {{"path", path}, {"text", text}, {"gen", gen}};
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw instead.
  std::string bytes = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  platform::ReplaceOptions options;
  options.new_file_mode = 0600;
  if (Error err = platform::ReplaceFile(EntryFile(path), bytes, options)) return err;
  // The old log's changes belong to another generation: harmless if it stays.
  RemoveFile(LogFile(path));
  return Error();
}

// Makes no folder, unlike Write, and does not read the entry: a change is checked only when
// Entries replays it.
Error Journal::Append(const std::string& path, const std::string& gen, uint64_t from, uint64_t to,
                      const std::string& text, uint64_t length) const {
  nlohmann::json change = {
      {"gen", gen}, {"from", from}, {"to", to}, {"text", text}, {"length", length}};
  // The compact form escapes line breaks inside `text`, so a change stays on one line. The final
  // "\n" marks it as complete for ApplyLog.
  std::string line = change.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return platform::AppendToFile(LogFile(path), line, 0600);
}

Error Journal::Remove(const std::string& path) const {
  // The entry goes first. If that fails, the log is kept and the edits can still be replayed; a
  // log left without its entry is not listed by Entries.
  if (Error err = RemoveFile(EntryFile(path))) return err;
  return RemoveFile(LogFile(path));
}

nlohmann::json Journal::Entries() const {
  nlohmann::json out = nlohmann::json::array();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return out;
  for (const auto& item : it) {
    const std::string name = item.path().filename().string();
    if (!name.ends_with(kSuffix)) continue;  // e.g. a temporary file of a write
    std::string bytes;
    // ReadFile gives an Error, which is true on failure, so this skips the unreadable file and
    // goes on with the others.
    if (platform::ReadFile(item.path().string(), &bytes)) continue;
    nlohmann::json entry = nlohmann::json::parse(bytes, nullptr, false);
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
        !entry.contains("text") || !entry["text"].is_string()) {
      continue;
    }
    std::string text = entry["text"].get<std::string>();
    const auto gen = entry.find("gen");
    // Without a generation there is nothing to match log lines against, so the log is not even
    // opened.
    if (gen != entry.end() && gen->is_string() && !gen->get<std::string>().empty()) {
      std::string log;
      // A missing or unreadable log is no reason to drop the entry: its snapshot is then listed as
      // it stands.
      if (!platform::ReadFile(item.path().string() + ".log", &log)) {
        text = ApplyLog(text, gen->get<std::string>(), log);
      }
    }
    // The path comes from the entry's content, because the file name is only a hash of it.
    out.push_back({{"path", entry["path"]}, {"text", std::move(text)}});
  }
  return out;
}

}  // namespace kivo::core
