// End-to-end harness: runs the real Kivo executable in a window on the
// current X display (tests run under xvfb-run and dbus-run-session) and drives
// its page through WebKitWebDriver.
//
// Each KivoDriver has its own AppDir (a folder holding a hard link to the
// executable, so data.db lands there), its own XDG_RUNTIME_DIR (single-instance
// lock) and XDG_DATA_HOME (local storage). A second driver can reuse the data
// folder of the first to test what survives a restart.
//
// Typical use:
//   KivoDriver app;
//   ASSERT_TRUE(app.Start()) << app.Diagnostics();
//   auto v = app.CallHost("Ver");                       // {"ok":true,"value":"0.0.3"}
//   app.Key("ctrl+o");                                  // real key press in the window
//   app.WaitFor("return document.title === 'Kivo'");
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kivo::testing {

struct KivoDriverOptions {
  // Arguments after the program path. WebDriver needs "--automation".
  std::vector<std::string> args = {"--automation"};
  // Reuse these folders instead of fresh ones (e.g. from an earlier driver's
  // data_dir()) to test persistence across restarts.
  std::string data_dir;
  std::string runtime_dir;
  std::string app_dir;
  // Extra environment for the app.
  std::map<std::string, std::string> env;
  // Attach WebDriver (false: only start the process, e.g. for a run that must
  // fail or forward to another instance).
  bool attach = true;
};

class KivoDriver {
 public:
  explicit KivoDriver(KivoDriverOptions options = {});
  ~KivoDriver();  // ends the WebDriver session and kills what still runs
  KivoDriver(const KivoDriver&) = delete;
  KivoDriver& operator=(const KivoDriver&) = delete;

  // Starts the app and, when attaching, the driver and a session, then waits
  // for the page to be ready. False on failure (see Diagnostics()).
  bool Start(std::chrono::seconds timeout = std::chrono::seconds(60));

  // Runs `script` (a function body; `arguments` holds `args`) in the page and
  // returns its value. Throws std::runtime_error when the script throws.
  nlohmann::json Execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // Asynchronous script: the body calls `arguments[arguments.length - 1](v)`.
  nlohmann::json ExecuteAsync(const std::string& script,
                              const nlohmann::json& args = nlohmann::json::array());
  // Awaits `expression` (a JavaScript expression, may be a promise) in the page
  // and returns its value.
  nlohmann::json Await(const std::string& expression);
  // Polls the script body until it returns a truthy value; false on timeout.
  bool WaitFor(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Calls a bound host method through the page's host module
  // (window.__kivoHost.call). Returns {"ok": true, "value": v} or
  // {"ok": false, "code": code, "error": text}.
  nlohmann::json CallHost(const std::string& method,
                          const nlohmann::json& args = nlohmann::json::array());

  // Starts recording host events in the page (window.__events, a list of
  // [name, values]) instead of delivering them to the page's listeners when
  // `intercept` is true, or in addition to delivering them.
  void RecordEvents(bool intercept);
  // The events recorded so far.
  nlohmann::json Events();

  // Starts keeping every line the page writes with console.log (its values
  // joined by spaces) in window.__kivoConsole.lines, for tests that wait for a
  // view's log; lines written before the call are not kept. Calling it again
  // keeps the lines so far and does not wrap console.log twice.
  void CaptureConsole();
  // The lines kept so far (a JSON array of strings).
  nlohmann::json ConsoleLines();
  // Waits until `line` has been logged at least `times` times; false on timeout.
  bool WaitForConsole(const std::string& line, int times = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // Elements (WebDriver element ids).
  std::string Find(const std::string& css);  // empty when not found
  std::vector<std::string> FindAll(const std::string& css);
  void Click(const std::string& element);
  void SendKeys(const std::string& element, const std::string& text);
  std::string Text(const std::string& element);

  // Real input through the X server: focuses the window, then presses the
  // keys (xdotool syntax, e.g. "ctrl+o") or types text.
  void Key(const std::string& keys);
  void Type(const std::string& text);
  // The X window id of the main window ("" when not found).
  std::string WindowId();
  // Waits for a top-level window titled `title` (e.g. a dialog) and returns its id.
  std::string WaitForWindow(const std::string& title,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Writes a PNG screenshot of the page to `path`.
  bool Screenshot(const std::string& path);

  // Ends the WebDriver session without closing the app.
  void Detach();
  // Waits for the app to end; nullopt when it still runs.
  std::optional<ProcessResult> WaitExit(std::chrono::milliseconds timeout);
  Process* process() { return app_.get(); }

  const std::string& app_dir() const { return app_dir_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& exe() const { return exe_; }
  // The app's output so far, for failure messages.
  std::string Diagnostics() const;

 private:
  nlohmann::json Request(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);

  KivoDriverOptions options_;
  TempDir temp_;
  std::string app_dir_, data_dir_, runtime_dir_, exe_;
  std::unique_ptr<Process> app_;
  std::unique_ptr<Process> driver_;
  int driver_port_ = 0;
  std::string session_;
  std::string last_error_;
};

// Runs the real executable once more, as a later start would (same runtime
// folder for the single-instance lock), in the folder `cwd` (empty: this
// process's), and waits for it to end.
ProcessResult RunKivo(const std::vector<std::string>& args, const std::string& runtime_dir,
                      const std::string& app_dir, const std::string& data_dir,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30),
                      const std::string& cwd = "");

// Places the executable at `path`: a hard link to it (a copy when the folders
// lie on different file systems). The program takes its folder (AppDir, where
// data.db lands) from its real path, so a symbolic link would not move it.
// Nothing else goes beside it: the executable is the whole program.
void PlaceProgram(const std::string& path);

// Options for an app that shows office documents: requests to anywhere but
// loopback go to a closed port, and UBSan's vptr check is kept out of
// WebKit's own shared pointers (JavaScriptCore releases them through the
// instrumented copy of std::_Sp_counted_base in this executable, whose objects
// it did not make). The suppression file is written into `dir`.
KivoDriverOptions OfficeAppOptions(const TempDir& dir);

// The bytes of the office fixture `name` (tests/fixtures/office/).
std::string OfficeFixture(const std::string& name);

// Runs `xdotool` with the arguments; returns its standard output.
std::string Xdotool(const std::vector<std::string>& args);

}  // namespace kivo::testing
