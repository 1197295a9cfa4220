// The desktop shell: one native window whose client area is a web view showing
// the compiled-in page, plus the application menu, the native dialogs, file
// drops, the single-instance lock, bound calls from the page and events to it.
//
// This header is platform-neutral; no toolkit type appears in it. The
// page-host protocol behind EmitEvent and the bound calls is engine.h's. The
// GTK 3 / WebKitGTK backend lives in shell_gtk.cpp; a WebView2 backend would
// implement the same functions.
//
// Threads: Run() owns the calling thread as the window thread. Unless a
// function says otherwise it may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/file.h"
#include "shell/bound_object.h"

namespace kivo::shell {

// The running shell. Handed to the start-up callback; every host call into
// the shell takes it. Owned by the shell; valid until the process ends.
class Context;

// The origin under which the page is served ("kivo://app").
const char* PageOrigin();

struct MenuItem {
  enum class Kind { Submenu, Text, Separator };

  Kind kind = Kind::Text;
  // Label; an ampersand marks the following character as the access key.
  std::string label;
  // For Text items: a lower-case key pressed with the primary modifier (Ctrl),
  // e.g. "o" for Ctrl+O; empty for none.
  std::string accelerator;
  // For Text items: runs on the window thread when the item is chosen.
  std::function<void()> on_click;
  // For Submenu items: the entries, possibly none.
  std::vector<MenuItem> items;
  // For Submenu items: a name under which SetSubmenu replaces the entries
  // while the shell runs; empty when they never change.
  std::string id;
  // False shows the item greyed out; it cannot be chosen.
  bool enabled = true;
  // True shows the label as it is: no access key, "&" and "_" stay (for
  // labels made from data, such as file paths).
  bool literal = false;

  static MenuItem Submenu(std::string label, std::vector<MenuItem> items);
  static MenuItem Text(std::string label, std::string accelerator, std::function<void()> on_click);
  static MenuItem Separator();
  // A text item showing `label` exactly (see `literal`).
  static MenuItem Literal(std::string label, std::function<void()> on_click, bool enabled = true);
};
using Menu = std::vector<MenuItem>;

// A file-type filter of the open and save dialogs: display name and patterns
// separated by ";" ("*.txt;*.md").
struct FileFilter {
  std::string display_name;
  std::string patterns;
};

struct DialogOptions {
  std::string title;
  std::string default_directory;  // empty: the toolkit's choice
  std::string default_filename;   // save dialog only
  std::vector<FileFilter> filters;
};

struct SingleInstanceOptions {
  // Names the lock; two processes with the same id never both show a window.
  std::string unique_id;
  // Runs in the first instance, on a background thread, once per later start,
  // with that start's arguments (without the program path) and its working
  // directory.
  std::function<void(std::vector<std::string> args, std::string working_directory)> on_launch;
};

// Looks up a compiled-in asset by absolute path ("/index.html"); the bytes must
// live for the whole process.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

struct Options {
  std::string title;
  int width = 1024;  // size of the restored window
  int height = 768;
  bool start_maximised = false;
  Menu menu;
  AssetLookup assets;
  // Called once, on a thread of its own, after the window and web view exist.
  std::function<void(Context*)> on_startup;
  // The object whose methods the page calls. Must outlive Run().
  const BoundObject* bound = nullptr;
  std::optional<SingleInstanceOptions> single_instance;
  // This process's arguments without the program path (forwarded to the first
  // instance by a second start).
  std::vector<std::string> args;
  // When true, dropped files are delivered to the handler of OnFileDrop.
  bool enable_file_drop = false;
  // When true, WebDriver automation (WebKitWebDriver) may drive the window.
  bool automation = false;
  std::string app_name = "Kivo";
  std::string app_version;
  // Folder name under the per-user data and cache folders for the web view's
  // storage (local storage lives there).
  std::string data_dir_name = "kivo";
  // The folder of the web view's extensions (on GTK the shared modules WebKit
  // loads into its web processes, which PostFileToPage needs), or empty for
  // none. It must be private to this user (platform::CheckPrivateDir): its
  // modules run with the user's rights.
  std::string web_extensions_dir;
};

// Runs the shell. Blocks on the calling thread (which becomes the window
// thread) until the application quits, then returns success. Returns an error
// when the shell cannot start, e.g. when there is no display. When another
// instance holds the single-instance lock, hands it the arguments and working
// directory and ends this process with status 0 without showing a window.
// Call at most once per process.
Error Run(const Options& options);

// Shows a modal error message box titled `title` with `message` (both
// UTF-8; invalid bytes show as U+FFFD) and waits until the user closes it.
// Needs no window and no Run(): meant for a fault at start-up that ends the
// program before the window exists. Call it on the thread that runs (or would
// run) Run(), never while Run() is running. Returns an error, showing nothing,
// when there is no display.
Error ShowErrorMessage(const std::string& title, const std::string& message);

// Sends the event `name` with `values` (a JSON array, possibly empty) to the
// page; each page listener of that name receives the values as separate
// arguments. Every string in `values` is carried in the page's text form of
// paths (PathToPage), so paths of any bytes arrive losslessly. Events sent
// before the page is ready are held and delivered once it is. Any thread;
// never blocks.
void EmitEvent(Context* ctx, const std::string& name, const nlohmann::json& values);

// Hands the bytes of an open file to the page as one ArrayBuffer, without
// passing them through the page's message transport: the page's function
// `window.__kivoBytes(id, buffer)` receives them, in the page's main world,
// before this returns. Meant for large documents, which the transport (text
// messages) or a load through the web view (small pieces) would carry slowly.
// On GTK a web process extension reads the descriptor; a WebView2 backend
// would post a shared buffer (PostSharedBufferToScript) instead.
//
// `file`: the system's handle of a regular file open for reading at its
// start (platform::OpenFileToRead); always taken over and closed. `id`: the
// page's number for this request. Blocks
// until the page's function has returned, then returns success. Returns an
// error when no web process part takes the bytes (the extension is not
// installed), when it could not read them, or when the page's function is
// missing or threw; the page then has to read the file another way. Must not
// be called on the window thread (that returns an error).
Error PostFileToPage(Context* ctx, platform::NativeFile file, double id);

// Native dialogs, modal to the window. Each runs on the window thread while
// the caller waits for it to close (a call of the page's call pool waits
// without holding a worker, see Engine::WaitForWindowThread), so it must not
// be called on the window thread itself (that returns an error). A cancelled dialog yields the empty
// text / empty list and no error. The pattern "*.*" means every file; other
// patterns match file names without regard to case ("*.pdf" takes
// "REPORT.PDF").
Result<std::string> OpenFileDialog(Context* ctx, const DialogOptions& options);
Result<std::vector<std::string>> OpenMultipleFilesDialog(Context* ctx,
                                                         const DialogOptions& options);
Result<std::string> OpenDirectoryDialog(Context* ctx, const DialogOptions& options);
Result<std::string> SaveFileDialog(Context* ctx, const DialogOptions& options);

// Registers the file-drop handler (replacing an earlier one). It receives the
// drop position and the dropped files' full paths, on the window thread. Only
// called when Options::enable_file_drop was set.
void OnFileDrop(Context* ctx, std::function<void(int x, int y, std::vector<std::string> paths)> handler);

// Asks the user a question in a message dialog, modal to the window, titled
// `title`, showing `message` and one button per entry of `choices` (left to
// right); the button of `default_choice` is the one Return activates. Waits
// for the answer and returns the index of the chosen button, or -1 when the
// dialog was closed without a choice (Escape, its close button). Returns -1
// at once when the window is not open or when called on the window thread
// (it must not wait there). Any other thread.
int AskQuestion(Context* ctx, const std::string& title, const std::string& message,
                const std::vector<std::string>& choices, int default_choice);

// Replaces the entries of the submenu whose MenuItem::id is `id` with
// `items` (the menu model's own rules: labels, accelerators, enabled). Unknown
// ids are ignored. Any thread; the change happens on the window thread.
void SetSubmenu(Context* ctx, const std::string& id, std::vector<MenuItem> items);

// Brings the window to the front and gives it the focus (de-iconifying it),
// as when the user opens a file in the running program. Any thread.
void PresentWindow(Context* ctx);

// Adds the file at `path` (absolute) to the desktop's list of recently used
// documents. Failures are ignored. Any thread.
void AddRecentDocument(Context* ctx, const std::string& path);

// Asks the shell to end. The page is asked first: it receives the event
// "quitRequested" and answers with AnswerQuit. A page that does not answer
// (or has not loaded) within a few seconds cannot keep the program open: the
// shell then ends anyway. Once the quit is confirmed the page's
// "beforeunload" listeners run and Run() returns. A refused quit leaves Run()
// running. Closing the window and SIGTERM, SIGINT or SIGHUP take the same
// path. Any thread; a request while one is pending is ignored.
void Quit(Context* ctx);

// The page's answer to "quitRequested".
enum class QuitAnswer {
  kAsking,  // the page is asking the user: wait for the final answer, however long
  kQuit,    // end the program
  kCancel,  // keep running
};

// Delivers the page's answer to the pending quit request; ignored when none is
// pending. Any thread.
void AnswerQuit(Context* ctx, QuitAnswer answer);

// Registers the handler (replacing an earlier one) that receives the path of
// a watched file whenever its content, its existence or the file at its path
// changes (written, replaced by a rename, deleted, created again). Several
// changes in a short time may arrive as one or several calls; the handler
// should look at the file itself. Runs on the window thread.
void OnFileChange(Context* ctx, std::function<void(const std::string& path)> handler);

// Starts watching `path` (exactly as given). Watches are counted: each
// WatchFile needs one UnwatchFile to end it. A path that does not exist yet
// is watched too and reports its creation. Never blocks; any thread.
void WatchFile(Context* ctx, const std::string& path);
void UnwatchFile(Context* ctx, const std::string& path);

}  // namespace kivo::shell
