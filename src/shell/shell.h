// The desktop shell: one native window whose client area is a web view showing
// the compiled-in page, plus the application menu, the native dialogs, file
// drops, the single-instance lock, bound calls from the page and events to it.
//
// This header is platform-neutral; no toolkit type appears in it. The GTK 3 /
// WebKitGTK backend lives in shell_gtk.cpp; a WebView2 backend would implement
// the same functions.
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

  static MenuItem Submenu(std::string label, std::vector<MenuItem> items);
  static MenuItem Text(std::string label, std::string accelerator, std::function<void()> on_click);
  static MenuItem Separator();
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

// Native dialogs, modal to the window. Each runs on the window thread while
// the caller waits for it to close, so it must not be called on the window
// thread itself (that returns an error). A cancelled dialog yields the empty
// text / empty list and no error. The pattern "*.*" means every file.
Result<std::string> OpenFileDialog(Context* ctx, const DialogOptions& options);
Result<std::vector<std::string>> OpenMultipleFilesDialog(Context* ctx,
                                                         const DialogOptions& options);
Result<std::string> OpenDirectoryDialog(Context* ctx, const DialogOptions& options);
Result<std::string> SaveFileDialog(Context* ctx, const DialogOptions& options);

// Registers the file-drop handler (replacing an earlier one). It receives the
// drop position and the dropped files' full paths, on the window thread. Only
// called when Options::enable_file_drop was set.
void OnFileDrop(Context* ctx, std::function<void(int x, int y, std::vector<std::string> paths)> handler);

// Asks the shell to end: the page's "beforeunload" listeners run, then Run()
// returns. Any thread.
void Quit(Context* ctx);

}  // namespace kivo::shell
