// The life of a document in the real app: the unsaved marker on its tab,
// saves that fail and say why, the questions before closing a tab or
// quitting, the crash journal across a kill -9, files changed by other
// programs, and line ends kept by a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/kivo_driver.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Page-side helpers: the Markdown source as CodeMirror shows it, the tab
// labels, and the open question (title, text, buttons) or null.
constexpr char kHelpers[] = R"JS(
window.__life = {
  text() {
    const lines = document.querySelectorAll('.md-editor .cm-content .cm-line');
    if (lines.length === 0) return null;
    return [...lines].map((l) => l.textContent).join('\n');
  },
  labels() {
    return [...document.querySelectorAll('.tabs .ant-tabs-tab')].map((t) => t.innerText.trim());
  },
  prompt() {
    const wrap = [...document.querySelectorAll('.kivo-prompt')].find((w) => w.style.display !== 'none');
    const modal = wrap?.querySelector('.ant-modal');
    if (!modal) return null;
    return {
      title: modal.querySelector('.ant-modal-title')?.innerText ?? '',
      content: modal.querySelector('.kivo-prompt-content')?.innerText ?? '',
      buttons: [...modal.querySelectorAll('.ant-modal-footer button')].map((b) => b.innerText.replace(/\s+/g, '')),
    };
  },
  // The question once its opening animation is over and no earlier one is
  // still fading out: a click lands on what is shown.
  promptReady() {
    const shown = [...document.querySelectorAll('.kivo-prompt')].filter((w) => w.style.display !== 'none');
    return shown.length === 1 && !!shown[0].querySelector('.ant-modal') &&
        shown[0].getAnimations({subtree: true}).length === 0 &&
        !/-(enter|appear|leave)/.test(shown[0].querySelector('.ant-modal').className);
  },
  errors() {
    return [...document.querySelectorAll('.kivo-save-error')].map((n) => n.innerText);
  },
  menu: () => [...document.querySelectorAll('.ant-dropdown')]
      .find(d => !d.classList.contains('ant-dropdown-hidden') && getComputedStyle(d).display !== 'none'),
  // The visible menu once its opening animation is over.
  menuReady() {
    const m = this.menu();
    return !!m && !/-(enter|appear|leave)/.test(m.className) && m.getAnimations({subtree: true}).length === 0;
  },
  // Marks the visible menu item whose text is `text` for a WebDriver click.
  pick(text) {
    document.querySelectorAll('[data-e2e]').forEach(e => e.removeAttribute('data-e2e'));
    const item = [...this.menu().querySelectorAll('.ant-dropdown-menu-item')].find(i => i.textContent.trim() === text);
    item.setAttribute('data-e2e', 'pick');
  },
  contextMenu(label) {
    const tab = [...document.querySelectorAll('.tabs .ant-tabs-tab')].find(t => t.innerText.trim() === label);
    const target = tab.querySelector('.ant-tabs-tab-btn > div');
    const r = target.getBoundingClientRect();
    target.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,
      clientX: r.x + 4, clientY: r.y + 4}));
  },
};
)JS";

bool StartApp(KivoDriver& app) {
  if (!app.Start()) return false;
  app.Execute(kHelpers);
  return true;
}

void Open(KivoDriver& app, const std::string& path) {
  app.Execute("window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])",
              json::array({path}));
}

::testing::AssertionResult WaitForText(KivoDriver& app, const std::string& text,
                                       std::chrono::milliseconds timeout = 20s) {
  if (app.WaitFor("return window.__life.text() === " + json(text).dump(), timeout)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "editor text: " << app.Execute("return window.__life.text()");
}

::testing::AssertionResult WaitForLabels(KivoDriver& app, const json& labels) {
  if (app.WaitFor("return JSON.stringify(window.__life.labels()) === " + json(labels.dump()).dump())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "labels: " << app.Execute("return window.__life.labels()");
}

bool WaitForPrompt(KivoDriver& app) { return app.WaitFor("return !!window.__life.prompt()"); }

// Clicks the answer `key` of the open question.
void ClickAnswer(KivoDriver& app, const std::string& key) {
  ASSERT_TRUE(app.WaitFor("return window.__life.promptReady()")) << key;
  std::string button = app.Find(".kivo-prompt .kivo-prompt-" + key);
  ASSERT_FALSE(button.empty()) << key;
  app.Click(button);
}

// Clicks the answer and waits for the question to go.
void Answer(KivoDriver& app, const std::string& key) {
  ClickAnswer(app, key);
  ASSERT_TRUE(app.WaitFor("return !window.__life.prompt()")) << key;
}

bool WaitForFile(const std::string& path, const std::string& content,
                 std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path) && ReadFile(path) == content) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void TypeAtEnd(KivoDriver& app, const std::string& text) {
  app.Click(app.Find(".md-editor .cm-content"));
  app.Key("ctrl+End");
  app.Type(text);
}

// Writes a file the way many programs do: a new file renamed over the old one.
void ReplaceOnDisk(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".other-program";
  WriteFile(tmp, bytes);
  fs::rename(tmp, path);
}

std::string JournalDir(const KivoDriver& app) { return app.data_dir() + "/kivo/journal"; }

int JournalCount(const KivoDriver& app) {
  std::error_code ec;
  int n = 0;
  for (const auto& e : fs::directory_iterator(JournalDir(app), ec)) {
    if (e.path().extension() == ".journal") ++n;
  }
  return n;
}

// Polls the journal folder until it holds `n` entries (writes come within
// about a second of an edit).
::testing::AssertionResult WaitForJournalCount(const KivoDriver& app, int n) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (JournalCount(app) == n) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "journal entries: " << JournalCount(app);
}

// Marker on both editors: appears with an edit, goes with a save and with an
// edit undone back to the saved text.
TEST(DocumentLife, UnsavedMarkerAppearsAndClears) {
  TempDir dir;
  const std::string md = dir.File("notes.md");
  const std::string js = dir.File("data.json");
  WriteFile(md, "# notes\n");
  WriteFile(js, "[1]");
  KivoDriver app;
  ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
  Open(app, md);
  ASSERT_TRUE(WaitForText(app, "# notes\n")) << app.Diagnostics();
  EXPECT_TRUE(WaitForLabels(app, json::array({"notes"})));

  TypeAtEnd(app, "x");
  EXPECT_TRUE(WaitForLabels(app, json::array({"● notes"})));
  app.Key("BackSpace");
  EXPECT_TRUE(WaitForLabels(app, json::array({"notes"})));
  app.Type("saved");
  EXPECT_TRUE(WaitForLabels(app, json::array({"● notes"})));
  app.Key("ctrl+s");
  EXPECT_TRUE(WaitForFile(md, "# notes\nsaved"));
  EXPECT_TRUE(WaitForLabels(app, json::array({"notes"})));

  Open(app, js);
  ASSERT_TRUE(app.WaitFor("return document.querySelector('textarea.json-text')?.value === '[1]'"));
  app.Click(app.Find("textarea.json-text"));
  app.Key("ctrl+End");
  app.Type(" ");
  EXPECT_TRUE(WaitForLabels(app, json::array({"notes", "● data"})));
  app.Click(app.Find("button.json-save"));
  EXPECT_TRUE(WaitForFile(js, "[1] "));
  EXPECT_TRUE(WaitForLabels(app, json::array({"notes", "data"})));
}

// A save into a path that became a folder fails, says so naming the file,
// and leaves the tab marked.
TEST(DocumentLife, SaveOverAFolderSaysWhyAndKeepsTheMarker) {
  TempDir dir;
  const std::string md = dir.File("report.md");
  WriteFile(md, "draft\n");
  KivoDriver app;
  ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
  Open(app, md);
  ASSERT_TRUE(WaitForText(app, "draft\n")) << app.Diagnostics();
  TypeAtEnd(app, "more");
  ASSERT_TRUE(WaitForLabels(app, json::array({"● report"})));
  fs::remove(md);
  fs::create_directory(md);
  app.Key("ctrl+s");
  ASSERT_TRUE(app.WaitFor("return window.__life.errors().length > 0")) << app.Diagnostics();
  const std::string error = app.Execute("return window.__life.errors()[0]").get<std::string>();
  EXPECT_NE(error.find("report.md"), std::string::npos) << error;
  EXPECT_NE(error.find("文件夹"), std::string::npos) << error;
  EXPECT_TRUE(WaitForLabels(app, json::array({"● report"})));
  EXPECT_TRUE(fs::is_directory(md));
}

// A full disk: the document lives on a 64 KB tmpfs mounted in this test's
// own mount namespace (the app inherits it), filled up before the save.
TEST(DocumentLife, SaveOnAFullDiskSaysWhyAndLeavesTheFile) {
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  TempDir dir;
  const std::string disk = dir.File("disk");
  fs::create_directory(disk);
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const std::string md = disk + "/full.md";
  WriteFile(md, "small\n");
  KivoDriver app;
  ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
  Open(app, md);
  ASSERT_TRUE(WaitForText(app, "small\n")) << app.Diagnostics();
  TypeAtEnd(app, "typed");
  ASSERT_TRUE(WaitForLabels(app, json::array({"● full"})));
  {
    std::ofstream filler(disk + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  app.Key("ctrl+s");
  ASSERT_TRUE(app.WaitFor("return window.__life.errors().length > 0")) << app.Diagnostics();
  const std::string error = app.Execute("return window.__life.errors()[0]").get<std::string>();
  EXPECT_NE(error.find("full.md"), std::string::npos) << error;
  EXPECT_NE(error.find("磁盘空间已满"), std::string::npos) << error;
  EXPECT_TRUE(WaitForLabels(app, json::array({"● full"})));
  EXPECT_EQ(ReadFile(md), "small\n");
  app.Detach();
  app.process()->Kill();
  umount2(disk.c_str(), MNT_DETACH);
}

// Closing an unsaved tab asks; cancel keeps it, "不保存" closes it and drops
// its journal entry, "保存" writes it first.
TEST(DocumentLife, ClosingAnUnsavedTabAsks) {
  TempDir dir;
  const std::string a = dir.File("a.md");
  const std::string b = dir.File("b.md");
  WriteFile(a, "a\n");
  WriteFile(b, "b\n");
  KivoDriver app;
  ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
  Open(app, a);
  ASSERT_TRUE(WaitForText(app, "a\n")) << app.Diagnostics();
  TypeAtEnd(app, "edit a");
  ASSERT_TRUE(WaitForText(app, "a\nedit a"));
  Open(app, b);
  ASSERT_TRUE(WaitForText(app, "b\n"));
  TypeAtEnd(app, "edit b");
  ASSERT_TRUE(WaitForLabels(app, json::array({"● a", "● b"})));
  EXPECT_TRUE(WaitForJournalCount(app, 2));

  // The close icon of the active tab (b).
  app.Click(app.Find(".ant-tabs-tab-active .ant-tabs-tab-remove"));
  ASSERT_TRUE(WaitForPrompt(app));
  json prompt = app.Execute("return window.__life.prompt()");
  EXPECT_NE(prompt["content"].get<std::string>().find("b.md"), std::string::npos) << prompt;
  EXPECT_EQ(prompt["buttons"], json::array({"保存", "不保存", "取消"})) << prompt;
  Answer(app, "cancel");
  EXPECT_TRUE(WaitForLabels(app, json::array({"● a", "● b"})));
  EXPECT_TRUE(WaitForText(app, "b\nedit b"));

  app.Click(app.Find(".ant-tabs-tab-active .ant-tabs-tab-remove"));
  ASSERT_TRUE(WaitForPrompt(app));
  Answer(app, "discard");
  EXPECT_TRUE(WaitForLabels(app, json::array({"● a"})));
  EXPECT_EQ(ReadFile(b), "b\n");
  EXPECT_TRUE(WaitForJournalCount(app, 1));

  Open(app, b);
  ASSERT_TRUE(WaitForText(app, "b\n"));
  // Close others from b's tab menu: a is asked about and saved.
  ASSERT_TRUE(app.WaitFor("return !window.__life.menu()"));
  app.Execute("window.__life.contextMenu('b')");
  ASSERT_TRUE(app.WaitFor("return window.__life.menuReady()"));
  app.Execute("window.__life.pick(arguments[0])", json::array({"关闭其它标签页"}));
  app.Click(app.Find("[data-e2e=pick]"));
  ASSERT_TRUE(WaitForPrompt(app));
  EXPECT_NE(app.Execute("return window.__life.prompt().content").get<std::string>().find("a.md"),
            std::string::npos);
  Answer(app, "save");
  EXPECT_TRUE(WaitForLabels(app, json::array({"b"})));
  EXPECT_EQ(ReadFile(a), "a\nedit a");
  EXPECT_TRUE(WaitForJournalCount(app, 0));
}

// Ctrl+Q with an unsaved tab asks and holds the quit (past the host's wait
// for a silent page); cancel keeps the text; "不保存" ends with status 0.
TEST(DocumentLife, QuitWithUnsavedEditsAsksAndHolds) {
  TempDir dir;
  const std::string md = dir.File("keep.md");
  WriteFile(md, "keep\n");
  KivoDriver app;
  ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
  Open(app, md);
  ASSERT_TRUE(WaitForText(app, "keep\n")) << app.Diagnostics();
  TypeAtEnd(app, "typed");
  ASSERT_TRUE(WaitForLabels(app, json::array({"● keep"})));

  app.Key("ctrl+q");
  ASSERT_TRUE(WaitForPrompt(app)) << app.Diagnostics();
  json prompt = app.Execute("return window.__life.prompt()");
  EXPECT_NE(prompt["content"].get<std::string>().find("keep.md"), std::string::npos) << prompt;
  EXPECT_EQ(prompt["buttons"], json::array({"全部保存", "不保存", "取消"})) << prompt;
  EXPECT_FALSE(app.WaitExit(5s).has_value()) << "quit without an answer";
  // Asked: the journal already holds the text.
  EXPECT_EQ(JournalCount(app), 1);
  Answer(app, "cancel");
  EXPECT_TRUE(WaitForText(app, "keep\ntyped"));
  EXPECT_FALSE(app.WaitExit(4s).has_value());

  // A termination signal asks the same way.
  ASSERT_EQ(kill(app.process()->pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitForPrompt(app)) << app.Diagnostics();
  EXPECT_FALSE(app.WaitExit(4s).has_value());
  ClickAnswer(app, "discard");
  auto result = app.WaitExit(15s);
  ASSERT_TRUE(result.has_value()) << app.Diagnostics();
  EXPECT_EQ(result->exit_code, 0) << app.Diagnostics();
  EXPECT_EQ(ReadFile(md), "keep\n");
  EXPECT_TRUE(WaitForJournalCount(app, 0));
}

// "全部保存" writes every unsaved document and quits.
TEST(DocumentLife, QuitSaveAllWritesEveryDocument) {
  TempDir dir;
  const std::string md = dir.File("one.md");
  const std::string js = dir.File("two.json");
  WriteFile(md, "one\n");
  WriteFile(js, "{}");
  KivoDriver app;
  ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
  Open(app, md);
  ASSERT_TRUE(WaitForText(app, "one\n")) << app.Diagnostics();
  TypeAtEnd(app, "1");
  Open(app, js);
  ASSERT_TRUE(app.WaitFor("return document.querySelector('textarea.json-text')?.value === '{}'"));
  app.Click(app.Find("textarea.json-text"));
  app.Key("ctrl+End");
  app.Type(" ");
  ASSERT_TRUE(WaitForLabels(app, json::array({"● one", "● two"})));
  app.Key("ctrl+q");
  ASSERT_TRUE(WaitForPrompt(app));
  json prompt = app.Execute("return window.__life.prompt()");
  EXPECT_NE(prompt["content"].get<std::string>().find("one.md"), std::string::npos) << prompt;
  EXPECT_NE(prompt["content"].get<std::string>().find("two.json"), std::string::npos) << prompt;
  ClickAnswer(app, "saveAll");
  auto result = app.WaitExit(15s);
  ASSERT_TRUE(result.has_value()) << app.Diagnostics();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(ReadFile(md), "one\n1");
  EXPECT_EQ(ReadFile(js), "{} ");
}

// kill -9 a second and a half after typing (twice: the first edit goes to the
// journal whole, the second as a logged change): the next start shows the
// text again, marked unsaved, and says so once.
TEST(DocumentLife, KilledAppRestoresUnsavedTextOnNextStart) {
  TempDir dir;
  const std::string md = dir.File("crash.md");
  WriteFile(md, "before\n");
  KivoDriverOptions options;
  std::string data_dir, runtime_dir;
  {
    KivoDriver app;
    ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
    Open(app, md);
    ASSERT_TRUE(WaitForText(app, "before\n")) << app.Diagnostics();
    TypeAtEnd(app, "unsaved");
    ASSERT_TRUE(WaitForText(app, "before\nunsaved"));
    ASSERT_TRUE(WaitForJournalCount(app, 1));
    std::this_thread::sleep_for(500ms);
    TypeAtEnd(app, " line");
    ASSERT_TRUE(WaitForText(app, "before\nunsaved line"));
    std::this_thread::sleep_for(1500ms);
    // The second edit went to the entry's log of changes.
    std::error_code ec;
    uintmax_t logged = 0;
    for (const auto& e : fs::directory_iterator(JournalDir(app), ec)) {
      if (e.path().extension() == ".log") logged += e.file_size();
    }
    EXPECT_GT(logged, 0u);
    ASSERT_EQ(kill(app.process()->pid(), SIGKILL), 0);
    app.WaitExit(10s);
    data_dir = app.data_dir();
    runtime_dir = app.runtime_dir();
    options.data_dir = data_dir;
    options.runtime_dir = runtime_dir;
    options.app_dir = app.app_dir();
    KivoDriver again(options);
    ASSERT_TRUE(StartApp(again)) << again.Diagnostics();
    EXPECT_TRUE(WaitForText(again, "before\nunsaved line")) << again.Diagnostics();
    EXPECT_TRUE(WaitForLabels(again, json::array({"● crash"})));
    EXPECT_TRUE(again.WaitFor(
        "return [...document.querySelectorAll('.kivo-recovered')].some(n => n.innerText.includes('crash.md'))"));
    EXPECT_EQ(ReadFile(md), "before\n");
    // Saving ends the entry.
    again.Click(again.Find(".md-editor .cm-content"));
    again.Key("ctrl+s");
    EXPECT_TRUE(WaitForFile(md, "before\nunsaved line"));
    EXPECT_TRUE(WaitForLabels(again, json::array({"crash"})));
    EXPECT_TRUE(WaitForJournalCount(again, 0));
  }
}

// Another program rewrites the file: a clean tab shows the new text; a tab
// with edits shows a notice, and a save asks before overwriting the change.
TEST(DocumentLife, ChangesOnDiskReloadOrAsk) {
  TempDir dir;
  const std::string clean = dir.File("clean.md");
  const std::string dirty = dir.File("dirty.md");
  WriteFile(clean, "first\n");
  WriteFile(dirty, "mine\n");
  KivoDriver app;
  ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
  Open(app, clean);
  ASSERT_TRUE(WaitForText(app, "first\n")) << app.Diagnostics();
  ReplaceOnDisk(clean, "second\n");
  EXPECT_TRUE(WaitForText(app, "second\n", 5s));
  WriteFile(clean, "third\n");  // written in place
  EXPECT_TRUE(WaitForText(app, "third\n", 5s));
  EXPECT_TRUE(WaitForLabels(app, json::array({"clean"})));

  Open(app, dirty);
  ASSERT_TRUE(WaitForText(app, "mine\n"));
  TypeAtEnd(app, "edit");
  ASSERT_TRUE(WaitForLabels(app, json::array({"clean", "● dirty"})));
  ReplaceOnDisk(dirty, "theirs\n");
  ASSERT_TRUE(app.WaitFor("return !!document.querySelector('.kivo-disk-notice')", 5s))
      << app.Diagnostics();
  EXPECT_TRUE(WaitForText(app, "mine\nedit"));
  app.Click(app.Find(".kivo-disk-keep"));
  app.Click(app.Find(".md-editor .cm-content"));
  app.Key("ctrl+s");
  ASSERT_TRUE(WaitForPrompt(app));
  EXPECT_EQ(app.Execute("return window.__life.prompt().buttons"), json::array({"覆盖", "取消"}));
  Answer(app, "cancel");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(dirty), "theirs\n");
  app.Key("ctrl+s");
  ASSERT_TRUE(WaitForPrompt(app));
  Answer(app, "overwrite");
  EXPECT_TRUE(WaitForFile(dirty, "mine\nedit"));
  EXPECT_TRUE(WaitForLabels(app, json::array({"clean", "dirty"})));

  // Reloading from the notice takes the disk's text.
  TypeAtEnd(app, "!");
  ReplaceOnDisk(dirty, "outside\n");
  ASSERT_TRUE(app.WaitFor("return !!document.querySelector('.kivo-disk-notice')", 5s));
  app.Click(app.Find(".kivo-disk-reload"));
  EXPECT_TRUE(WaitForText(app, "outside\n"));
  EXPECT_TRUE(WaitForLabels(app, json::array({"clean", "dirty"})));

  // Deleted: the tab stays, marked; a save creates the file again.
  fs::remove(dirty);
  EXPECT_TRUE(WaitForLabels(app, json::array({"clean", "● dirty"})));
  app.Click(app.Find(".md-editor .cm-content"));
  app.Key("ctrl+s");
  EXPECT_TRUE(WaitForFile(dirty, "outside\n"));
  EXPECT_TRUE(WaitForLabels(app, json::array({"clean", "dirty"})));
}

// A CRLF file opened as the second Markdown tab and saved without an edit
// keeps every byte; an edit is written with CRLF line ends.
TEST(DocumentLife, SaveKeepsTheFilesLineEnds) {
  TempDir dir;
  const std::string first = dir.File("first.md");
  const std::string crlf = dir.File("crlf.md");
  WriteFile(first, "first\n");
  const std::string bytes = "# Title\r\n\r\nline one\r\nline two\r\n";
  WriteFile(crlf, bytes);
  KivoDriver app;
  ASSERT_TRUE(StartApp(app)) << app.Diagnostics();
  Open(app, first);
  ASSERT_TRUE(WaitForText(app, "first\n")) << app.Diagnostics();
  Open(app, crlf);
  ASSERT_TRUE(WaitForText(app, "# Title\n\nline one\nline two\n"));
  auto before = fs::last_write_time(crlf);
  std::this_thread::sleep_for(20ms);
  app.Click(app.Find(".md-editor .cm-content"));
  app.Key("ctrl+s");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::last_write_time(crlf) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(fs::last_write_time(crlf), before) << "not saved";
  EXPECT_EQ(ReadFile(crlf), bytes);
  TypeAtEnd(app, "three");
  app.Key("ctrl+s");
  EXPECT_TRUE(WaitForFile(crlf, "# Title\r\n\r\nline one\r\nline two\r\nthree"))
      << ReadFile(crlf);
}

}  // namespace
}  // namespace kivo::testing
