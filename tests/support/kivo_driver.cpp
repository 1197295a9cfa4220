/*
 * Runs the built app in given or temporary folders, and drives its page over WebDriver and its
 * window through xdotool. Start launches the app, waits for its inspector port, points
 * WebKitWebDriver at that port and opens a session. The page calls go through Request with that
 * session's id, so they need a successful Start with attach on; the window and key calls work
 * without a session. Failures in Start leave their reason in last_error_, which Diagnostics joins
 * with the output of both processes.
 */
#include "support/kivo_driver.h"

#include <unistd.h>

#include <filesystem>
#include <httplib.h>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

namespace kivo::testing {
namespace {

constexpr const char* kWindowTitle = "Selvo编辑器";
// The key under which the WebDriver standard returns an element's id.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

bool PortOpen(int port) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Polls every 50 ms. If watch is given and that process has ended, the wait stops at once, as
// nothing will open the port any more.
bool WaitPort(int port, std::chrono::milliseconds timeout, Process* watch) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortOpen(port)) return true;
    if (watch && watch->Wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::map<std::string, std::string> AppEnv(const std::string& runtime, const std::string& data) {
  return {{"XDG_RUNTIME_DIR", runtime},
          {"XDG_DATA_HOME", data},
          {"XDG_CACHE_HOME", data + "/cache"},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
          {"KIVO_CONSOLE_TO_STDOUT", "1"},
          {"NO_AT_BRIDGE", "1"},
          // The update check runs at every start: point it at a closed port
          // and give it no key, so no test server is ever taken for it.
          {"KIVO_UPDATE_HOST", "127.0.0.1:9"},
          {"KIVO_UPDATE_PUBLIC_KEY", ""}};
}

// Each character adds six bits, and bits is the number left over beyond a full byte, starting at
// -8. For "TQ==", T (19) brings it to -2 and Q (16) to 4: val is 19 * 64 + 16 = 1232, and 1232 >>
// 4 is 77, "M". Characters outside the alphabet, such as "=" and line breaks, are skipped.
std::string Base64Decode(const std::string& in) {
  static const std::string kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = kChars.find(c);
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

// A hard link costs no copy but fails across file systems, so a copy is the second way. That copy
// has no error code argument and throws when it fails.
void PlaceProgram(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_hard_link(KIVO_EXE, path, ec);
  if (ec) std::filesystem::copy_file(KIVO_EXE, path);
}

// Sends proxied traffic to a local port where no proxy is expected, while loopback addresses stay
// direct so that test servers can be reached. The suppression file lies in dir, which must
// therefore live as long as the app runs.
KivoDriverOptions OfficeAppOptions(const TempDir& dir) {
  KivoDriverOptions o;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"}) {
    o.env[name] = "http://127.0.0.1:9";
  }
  o.env["no_proxy"] = "127.0.0.1,localhost";
  const std::string supp = dir.File("ubsan.supp");
  WriteFile(supp, "vptr_check:*_Sp_counted_base*\nvptr:shared_ptr_base.h\n");
  o.env["UBSAN_OPTIONS"] = "suppressions=" + supp;
  return o;
}

std::string OfficeFixture(const std::string& name) {
  return ReadFile(std::string(KIVO_SOURCE_DIR) + "/tests/fixtures/office/" + name);
}

// The arguments go to the program as they are, without a shell, so they need no quoting. Only
// standard output comes back, and a search that finds nothing gives an empty string.
std::string Xdotool(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"/usr/bin/xdotool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return RunProcess(o, std::chrono::seconds(30)).out;
}

// Folders left empty are made under the driver's own temporary folder. Passing the same ones to
// several drivers lets them share data or meet at the same instance lock.
KivoDriver::KivoDriver(KivoDriverOptions options) : options_(std::move(options)) {
  app_dir_ = options_.app_dir.empty() ? temp_.File("app") : options_.app_dir;
  data_dir_ = options_.data_dir.empty() ? temp_.File("data") : options_.data_dir;
  runtime_dir_ = options_.runtime_dir.empty() ? temp_.File("run") : options_.runtime_dir;
  for (const auto& d : {app_dir_, data_dir_, runtime_dir_}) {
    std::filesystem::create_directories(d);
  }
  // Owner access only, because the instance lock passes over a runtime folder that others can
  // write to.
  std::filesystem::permissions(runtime_dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  exe_ = app_dir_ + "/Kivo";
  if (!std::filesystem::exists(exe_)) PlaceProgram(exe_);
}

KivoDriver::~KivoDriver() {
  if (!session_.empty()) {
    // Request throws when the driver is already gone, and an exception leaving a destructor would
    // end the test process.
    try {
      Request("DELETE", "/session/" + session_);
    } catch (...) {
    }
  }
  if (driver_) driver_->Kill(SIGKILL);
  if (app_) app_->Kill(SIGKILL);
}

bool KivoDriver::Start(std::chrono::seconds timeout) {
  const int inspector_port = FreePort();
  ProcessOptions o;
  o.argv = {exe_};
  o.argv.insert(o.argv.end(), options_.args.begin(), options_.args.end());
  o.env = AppEnv(runtime_dir_, data_dir_);
  if (options_.attach) o.env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port);
  // The caller's variables come last, so they replace the defaults above.
  for (const auto& [k, v] : options_.env) o.env[k] = v;
  app_ = std::make_unique<Process>(o);
  // Without attach there is no driver and no session: the app has only been launched, and it may
  // not have a window yet.
  if (!options_.attach) return true;

  if (!WaitPort(inspector_port, timeout, app_.get())) {
    last_error_ = "the app did not open its inspector port";
    return false;
  }
  driver_port_ = FreePort();
  ProcessOptions d;
  d.argv = {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port_),
            "--target=127.0.0.1:" + std::to_string(inspector_port)};
  driver_ = std::make_unique<Process>(d);
  if (!WaitPort(driver_port_, std::chrono::seconds(20), driver_.get())) {
    last_error_ = "WebKitWebDriver did not start";
    return false;
  }
  try {
    auto r = Request("POST", "/session", {{"capabilities", nlohmann::json::object()}});
    session_ = r["value"]["sessionId"].get<std::string>();
    // The script limit of 60 s is below the 120 s read timeout in Request, so a script that hangs
    // comes back as a WebDriver error and not as a lost connection.
    Request("POST", "/session/" + session_ + "/timeouts",
            {{"script", 60000}, {"pageLoad", 10000}, {"implicit", 0}});
  } catch (const std::exception& e) {
    last_error_ = std::string("no WebDriver session: ") + e.what();
    return false;
  }
  if (!WaitFor("return document.readyState === 'complete' && !!window.__kivoHost", timeout)) {
    last_error_ = "the page did not become ready";
    return false;
  }
  return true;
}

// Returns the whole reply, with the result under "value". Throws when there is no answer, when the
// answer is not JSON and for any status from 400 up. The body is sent only with POST, and a null
// one becomes "{}".
nlohmann::json KivoDriver::Request(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", driver_port_);
  client.set_read_timeout(120, 0);
  client.set_connection_timeout(10, 0);
  const std::string text = body.is_null() ? "{}" : body.dump();
  httplib::Result res = method == "POST"     ? client.Post(path.c_str(), text, "application/json")
                        : method == "DELETE" ? client.Delete(path.c_str())
                                             : client.Get(path.c_str());
  if (!res) throw std::runtime_error("WebDriver request failed: " + method + " " + path);
  nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("WebDriver answered non-JSON: " + res->body);
  if (res->status >= 400) {
    std::string msg = j.contains("value") && j["value"].is_object() && j["value"].contains("message")
                          ? j["value"]["message"].dump()
                          : res->body;
    throw std::runtime_error("WebDriver " + std::to_string(res->status) + ": " + msg);
  }
  return j;
}

nlohmann::json KivoDriver::Execute(const std::string& script, const nlohmann::json& args) {
  return Request("POST", "/session/" + session_ + "/execute/sync",
                 {{"script", script}, {"args", args}})["value"];
}

// The driver adds a callback as the last argument, and the call returns what the script passes to
// it.
nlohmann::json KivoDriver::ExecuteAsync(const std::string& script, const nlohmann::json& args) {
  return Request("POST", "/session/" + session_ + "/execute/async",
                 {{"script", script}, {"args", args}})["value"];
}

// Evaluating the expression inside then turns an exception it throws into a rejection, so both end
// up as {ok: false}. An undefined result becomes null, since JSON would drop the field.
nlohmann::json KivoDriver::Await(const std::string& expression) {
  return ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "Promise.resolve().then(() => (" + expression + "))"
      ".then(v => done({ok: true, value: v === undefined ? null : v}),"
      "      e => done({ok: false, error: typeof e === 'string' ? e : String(e && e.message || e)}));");
}

// Follows JavaScript in what counts as true: null, false, 0 and "" keep it waiting, but an empty
// array ends the wait. The time is checked between tries only, so one slow script can run past the
// timeout.
bool KivoDriver::WaitFor(const std::string& script, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      nlohmann::json v = Execute(script);
      if (!v.is_null() && v != false && v != 0 && v != "") return true;
    } catch (const std::exception&) {
      // The page may be between documents; try again.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Like Await, but keeps the rejection's code, so a test can tell kinds of failure apart. A
// rejection without a code gives the text "undefined".
nlohmann::json KivoDriver::CallHost(const std::string& method, const nlohmann::json& args) {
  return ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "window.__kivoHost.call(arguments[0], arguments[1])"
      ".then(v => done({ok: true, value: v === undefined ? null : v}),"
      "      e => done({ok: false, code: String(e && e.code), error: String(e && e.message || e)}));",
      nlohmann::json::array({method, args}));
}

// The page's own dispatch is saved only once, so a second call wraps that one again and not the
// earlier wrapper, which would record each event twice. Every call also empties the list. With
// intercept set, events are recorded but do not reach the page.
void KivoDriver::RecordEvents(bool intercept) {
  Execute(
      "window.__events = [];"
      "const host = window.__kivoHost;"
      "if (!host.__original) host.__original = host.dispatch;"
      "const original = host.__original;"
      "const intercept = arguments[0];"
      "host.dispatch = (name, values) => {"
      "  window.__events.push([name, values]);"
      "  if (!intercept) original(name, values);"
      "};",
      nlohmann::json::array({intercept}));
}

nlohmann::json KivoDriver::Events() { return Execute("return window.__events || [];"); }

// The guard makes repeated calls harmless: lines already collected are kept and log is wrapped
// once. The original log still runs, so its output goes where it went before.
void KivoDriver::CaptureConsole() {
  Execute(R"JS(
if (!window.__kivoConsole) {
  window.__kivoConsole = {
    lines: [],
    count(line) { return this.lines.filter((l) => l === line).length; },
  };
  const log = console.log;
  console.log = function (...values) {
    window.__kivoConsole.lines.push(values.map(String).join(' '));
    return log.apply(this, values);
  };
})JS");
}

nlohmann::json KivoDriver::ConsoleLines() {
  return Execute("return window.__kivoConsole?.lines ?? [];");
}

// Waits until at least that many entries equal the whole line. CaptureConsole must have run in the
// current document; otherwise the script throws on each try and the wait lasts until the timeout.
// Dumping the line as JSON gives a quoted and escaped JavaScript string.
bool KivoDriver::WaitForConsole(const std::string& line, int times,
                                std::chrono::milliseconds timeout) {
  return WaitFor("return window.__kivoConsole.count(" + nlohmann::json(line).dump() +
                     ") >= " + std::to_string(times),
                 timeout);
}

std::string KivoDriver::Find(const std::string& css) {
  auto all = FindAll(css);
  return all.empty() ? std::string() : all.front();
}

// The plural endpoint answers with an empty list when nothing matches, so Find can return an empty
// string instead of throwing.
std::vector<std::string> KivoDriver::FindAll(const std::string& css) {
  auto r = Request("POST", "/session/" + session_ + "/elements",
                   {{"using", "css selector"}, {"value", css}});
  std::vector<std::string> ids;
  for (const auto& e : r["value"]) ids.push_back(e[kElementKey].get<std::string>());
  return ids;
}

void KivoDriver::Click(const std::string& element) {
  Request("POST", "/session/" + session_ + "/element/" + element + "/click", nlohmann::json::object());
}

void KivoDriver::SendKeys(const std::string& element, const std::string& text) {
  Request("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

std::string KivoDriver::Text(const std::string& element) {
  return Request("GET", "/session/" + session_ + "/element/" + element + "/text")["value"];
}

// xdotool takes the name as a pattern; the anchors keep out windows that merely contain the title.
// With several matches the first line wins, and without one the result is empty.
std::string KivoDriver::WindowId() {
  std::string out = Xdotool({"search", "--name", std::string("^") + kWindowTitle + "$"});
  auto nl = out.find('\n');
  return nl == std::string::npos ? out : out.substr(0, nl);
}

// The title is used as a pattern too, so characters such as "(" or "." have their special meaning.
std::string KivoDriver::WaitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    auto nl = out.find('\n');
    std::string id = nl == std::string::npos ? out : out.substr(0, nl);
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

void KivoDriver::Key(const std::string& keys) {
  std::string wid = WindowId();
  if (!wid.empty()) {
    // --sync waits until the window really has the focus, as the key below goes to whatever window
    // holds it.
    Xdotool({"windowfocus", "--sync", wid});
    Xdotool({"mousemove", "--window", wid, "200", "200"});
  }
  Xdotool({"key", "--clearmodifiers", keys});
}

void KivoDriver::Type(const std::string& text) {
  // A leading "/" opens the file chooser's location entry, which swallows the
  // keys typed while it appears. A non-ASCII character needs a keymap change
  // that the X server must apply before its key arrives: each one is typed on
  // its own, with a pause, or neighbours come out wrong.
  std::string rest = text;
  if (!rest.empty() && rest[0] == '/') {
    Xdotool({"type", "/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    rest = rest.substr(1);
  }
  // Splits the text into runs of ASCII and single other characters: "ab文c" is typed as "ab", "文"
  // and "c". Bytes of the form 10xxxxxx continue a character, so the inner loop takes all three
  // bytes of "文" together.
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    if (static_cast<unsigned char>(rest[i]) < 0x80) {
      while (j < rest.size() && static_cast<unsigned char>(rest[j]) < 0x80) ++j;
      Xdotool({"type", "--delay", "40", rest.substr(i, j - i)});
    } else {
      j = i + 1;
      while (j < rest.size() && (static_cast<unsigned char>(rest[j]) & 0xC0) == 0x80) ++j;
      Xdotool({"type", rest.substr(i, j - i)});
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    i = j;
  }
}

bool KivoDriver::Screenshot(const std::string& path) {
  try {
    auto r = Request("GET", "/session/" + session_ + "/screenshot");
    WriteFile(path, Base64Decode(r["value"].get<std::string>()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void KivoDriver::Detach() {
  if (session_.empty()) return;
  // Deleting the session closes the automated view; ending the driver alone
  // keeps the app running.
  if (driver_) driver_->Kill(SIGKILL);
  // With no session id the destructor sends no DELETE. Calls that need the page cannot be used
  // after this, but WaitExit still works on the app.
  session_.clear();
}

// An empty result means either that the app is still running after the timeout or that it was
// never started.
std::optional<ProcessResult> KivoDriver::WaitExit(std::chrono::milliseconds timeout) {
  return app_ ? app_->Wait(timeout) : std::nullopt;
}

std::string KivoDriver::Diagnostics() const {
  std::string s = "error: " + last_error_;
  if (app_) s += "\n--- app stdout\n" + app_->Out() + "\n--- app stderr\n" + app_->Err();
  if (driver_) s += "\n--- driver stderr\n" + driver_->Err();
  return s;
}

// Runs the program to its end without a driver. Given the runtime folder of a running KivoDriver,
// it acts as a later start of the same app. The program must already be in app_dir.
ProcessResult RunKivo(const std::vector<std::string>& args, const std::string& runtime_dir,
                      const std::string& app_dir, const std::string& data_dir,
                      std::chrono::milliseconds timeout, const std::string& cwd) {
  ProcessOptions o;
  o.cwd = cwd;
  o.argv = {app_dir + "/Kivo"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = AppEnv(runtime_dir, data_dir);
  // A value inherited from the test's own environment would make this app open an inspector port
  // as well.
  o.unset_env = {"WEBKIT_INSPECTOR_SERVER"};
  return RunProcess(o, timeout);
}

}  // namespace kivo::testing
