// The platform layer's own contracts, where its callers' tests do not reach
// them: open files, file status, folders, lock files, programs, sockets and
// the poller. Real files in a temporary folder, real programs, real
// loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kivo::platform {
namespace {

using kivo::testing::TempDir;
using kivo::testing::WriteFile;
using Clock = std::chrono::steady_clock;

// Gives the permission bits together with the set-id and sticky bits, without the file type. When
// stat fails the test is marked failed and the zeroed struct gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// Open files

TEST(PlatformFile, OpenForReadRefusesWhatIsNoRegularFile) {
  TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO case expects the directory code too: kIsDirectory stands here for anything that
  // exists but is not a regular file.
  struct Case {
    std::string path;
    ErrorCode code;
    std::string message_start;
  } cases[] = {
      {dir.File("missing"), ErrorCode::kNotFound, "open " + dir.File("missing") + ": "},
      {dir.path().string(), ErrorCode::kIsDirectory, "read " + dir.path().string()},
      // A FIFO without a writer: refused at once, not waited on.
      {fifo, ErrorCode::kIsDirectory, "read " + fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<File> f = File::OpenForRead(c.path);
    // An Error converts to true when it holds a failure, so this asserts that the open failed.
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error.code(), c.code);
    // rfind with position 0 can match just at the start, so 0 means the message begins with this
    // text; the system's own wording after it is left open.
    EXPECT_EQ(f.error.message().rfind(c.message_start, 0), 0u) << f.error.message();
    EXPECT_FALSE(f.value.is_open());
  }
}

TEST(PlatformFile, ReadAtReadsAnyOffsetWithoutAPosition) {
  TempDir dir;
  WriteFile(dir.File("a"), "0123456789");
  Result<File> f = File::OpenForRead(dir.File("a"));
  ASSERT_TRUE(f.ok()) << f.error.message();
  EXPECT_EQ(f.value.size(), 10u);
  char buf[16];
  struct Case {
    uint64_t offset;
    size_t length;
    std::string want;
  } cases[] = {{6, 3, "678"}, {0, 4, "0123"}, {8, 16, "89"}, {10, 4, ""}, {1000, 4, ""}};
  // The offsets jump back and forth, so a read that used the handle's position would give the
  // wrong bytes. Asking for 16 bytes at offset 8 of a 10-byte file gives the 2 that are left, and
  // an offset at or past the end gives 0 bytes without an error.
  for (const Case& c : cases) {
    Result<size_t> n = f.value.ReadAt(c.offset, buf, c.length);
    ASSERT_TRUE(n.ok()) << n.error.message();
    EXPECT_EQ(std::string(buf, n.value), c.want) << "offset " << c.offset;
  }
  // Moved, the file stays open in its new owner only.
  File moved = std::move(f.value);
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(f.value.is_open());
  EXPECT_TRUE(moved.Close().ok());
  EXPECT_TRUE(moved.Close().ok());  // closing twice is harmless
  // After Close a read reports an error instead of using a descriptor number that may since belong
  // to another file.
  EXPECT_TRUE(moved.ReadAt(0, buf, 1).error);
}

TEST(PlatformFile, CreateEmptiesAnOldFileAndWritesAll) {
  TempDir dir;
  const std::string path = dir.File("out");
  WriteFile(path, std::string(100, 'x'));
  Result<File> f = File::Create(path);
  ASSERT_TRUE(f.ok()) << f.error.message();
  const std::string big(3 << 20, 'b');  // more than one write may take
  ASSERT_TRUE(f.value.WriteAll("head:").ok());
  // The second call continues where the first ended. A single write may take fewer bytes than it
  // is given, so WriteAll must go on until these 3145728 bytes are out.
  ASSERT_TRUE(f.value.WriteAll(big).ok());
  ASSERT_TRUE(f.value.Close().ok());
  EXPECT_EQ(kivo::testing::ReadFile(path), "head:" + big);

  Result<File> bad = File::Create(dir.File("no/such/folder"));
  ASSERT_TRUE(bad.error);
  // The missing parent folder is not created on the way.
  EXPECT_EQ(bad.error.code(), ErrorCode::kNotFound);
}

TEST(PlatformFile, CreateNewMakesOnlyAFileThatDidNotExist) {
  TempDir dir;
  const std::string path = dir.File("secret");
  Result<File> f = File::CreateNew(path, 0600);
  ASSERT_TRUE(f.ok()) << f.error.message();
  ASSERT_TRUE(f.value.WriteAll("key").ok());
  ASSERT_TRUE(f.value.Close().ok());
  EXPECT_EQ(kivo::testing::ReadFile(path), "key");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask picks the group and other bits. The umask can clear requested bits but not add any,
  // so a file requested as 0600 must show none of them.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // never open to others, whatever the umask

  // A taken name is refused and left as it was, also a link to a missing
  // file (whose target must not appear).
  const std::string target = dir.File("target");
  // The link points at a name that does not exist. A check that followed it would take the name
  // for free, and creating through it would make the target.
  ASSERT_EQ(::symlink(target.c_str(), dir.File("link").c_str()), 0);
  for (const std::string& taken : {path, dir.File("link")}) {
    Result<File> again = File::CreateNew(taken, 0600);
    EXPECT_TRUE(again.error) << taken;
    EXPECT_NE(again.error.message().find("create " + taken), std::string::npos)
        << again.error.message();
  }
  EXPECT_EQ(kivo::testing::ReadFile(path), "key");
  EXPECT_FALSE(std::filesystem::exists(target));

  Result<File> missing = File::CreateNew(dir.File("no/such/folder"), 0600);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error.code(), ErrorCode::kNotFound);
}

// OpenFileToRead refuses exactly what ReadFile refuses, with the same error,
// and otherwise gives a descriptor at the file's start (a symbolic link
// followed, as ReadFile follows it).
TEST(PlatformFile, OpenFileToReadChecksAsReadFileDoes) {
  TempDir dir;
  WriteFile(dir.File("doc"), "bytes of the document");
  ASSERT_EQ(::symlink(dir.File("doc").c_str(), dir.File("link").c_str()), 0);
  std::filesystem::create_directories(dir.File("folder"));
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    uint64_t max_size;
  };
  // The document is 21 bytes long, so a limit of 21 must let it through and 20 must refuse it: the
  // limit is inclusive.
  for (const Case& c : std::vector<Case>{{"doc", kNoSizeLimit},
                                         {"link", kNoSizeLimit},
                                         {"doc", 21},
                                         {"doc", 20},
                                         {"folder", kNoSizeLimit},
                                         {"pipe", kNoSizeLimit},
                                         {"missing", kNoSizeLimit}}) {
    SCOPED_TRACE(c.name + " at most " + std::to_string(c.max_size));
    const std::string path = dir.File(c.name);
    std::string data;
    // ReadFile serves as the reference: its error or its data is what the opened descriptor is
    // compared with.
    Error read = kivo::platform::ReadFile(path, &data, c.max_size);
    Result<NativeFile> opened = OpenFileToRead(path, c.max_size);
    EXPECT_EQ(bool(opened.error), bool(read));
    if (read) {
      // A failure hands out no descriptor, so this path has nothing to close.
      EXPECT_EQ(opened.value, -1);
      EXPECT_EQ(opened.error.code(), read.code());
      EXPECT_EQ(opened.error.message(), read.message());
      continue;
    }
    ASSERT_GE(opened.value, 0);
    char buf[64];
    ssize_t n = ::read(opened.value, buf, sizeof buf);
    // A failed read returns -1, which must not become a huge length, so it counts as an empty text
    // and then fails the comparison.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), data);
    // The close-on-exec flag keeps the descriptor from leaking into programs started later.
    EXPECT_NE(::fcntl(opened.value, F_GETFD) & FD_CLOEXEC, 0);
    ::close(opened.value);
  }
}

TEST(PlatformFile, MappedFileHoldsTheWholeContent) {
  TempDir dir;
  WriteFile(dir.File("m"), "mapped bytes");
  WriteFile(dir.File("empty"), "");
  MappedFile m;
  ASSERT_TRUE(m.Open(dir.File("m")).ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), "mapped bytes");
  MappedFile e;
  ASSERT_TRUE(e.Open(dir.File("empty")).ok());
  EXPECT_EQ(e.size(), 0u);
  // A mapping of length zero is not possible, so an empty file opens successfully with a null
  // pointer. Callers must go by size() and not take null for a failure.
  EXPECT_EQ(e.data(), nullptr);
  MappedFile d;
  Error err = d.Open(dir.path().string());
  EXPECT_EQ(err.code(), ErrorCode::kIsDirectory) << err.message();
}

// ---------------------------------------------------------------------------
// Status and folders

TEST(PlatformFile, StatFileTellsKindSizeAndIdentity) {
  TempDir dir;
  WriteFile(dir.File("f"), "12345");
  ASSERT_EQ(::symlink(dir.File("f").c_str(), dir.File("link").c_str()), 0);
  Result<FileStatus> f = StatFile(dir.File("f"));
  ASSERT_TRUE(f.ok()) << f.error.message();
  EXPECT_TRUE(f.value.regular);
  EXPECT_FALSE(f.value.directory);
  EXPECT_EQ(f.value.size, 5u);
  // Shows that the time counts seconds since 1970: the bound lies in 2020, and the file was
  // written just now. It needs a machine clock that is roughly right.
  EXPECT_GT(f.value.modified_seconds, 1600000000);
  EXPECT_LT(f.value.modified_nanoseconds, 1000000000);
  Result<FileStatus> link = StatFile(dir.File("link"));  // followed
  ASSERT_TRUE(link.ok());
  // An inode number is unique within one device, so identity takes both fields. Equal pairs show
  // that the link's target was examined, not the link.
  EXPECT_EQ(link.value.inode, f.value.inode);
  EXPECT_EQ(link.value.device, f.value.device);
  Result<FileStatus> d = StatFile(dir.path().string());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d.value.directory);
  EXPECT_FALSE(d.value.regular);
  Result<FileStatus> missing = StatFile(dir.File("missing"));
  EXPECT_EQ(missing.error.code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error.message().rfind("stat " + dir.File("missing") + ": ", 0), 0u);
}

TEST(PlatformFile, FoldersAreListedMadePrivateAndFilesRemoved) {
  TempDir dir;
  WriteFile(dir.File("a"), "");
  WriteFile(dir.File(".hidden"), "");
  const std::string sub = dir.File("sub");
  ASSERT_TRUE(CreatePrivateDir(sub).ok());
  // The folder is open to its owner alone, which the umask cannot loosen.
  EXPECT_EQ(ModeOf(sub), 0700u);
  ASSERT_TRUE(CreatePrivateDir(sub).ok());  // already there
  // Just the last part of a path is made; with "x" missing, "x/y" is refused.
  Error nested = CreatePrivateDir(dir.File("x/y"));
  EXPECT_EQ(nested.code(), ErrorCode::kNotFound) << nested.message();

  Result<std::vector<std::string>> names = ListDirectory(dir.path().string());
  ASSERT_TRUE(names.ok()) << names.error.message();
  // A directory is read in no fixed order, so the names are sorted before the comparison.
  std::sort(names.value.begin(), names.value.end());
  // Names starting with a dot are listed, but not the entries "." and "..".
  EXPECT_EQ(names.value, (std::vector<std::string>{".hidden", "a", "sub"}));
  EXPECT_EQ(ListDirectory(dir.File("missing")).error.code(), ErrorCode::kNotFound);

  ASSERT_TRUE(RemoveFile(dir.File("a")).ok());
  Error again = RemoveFile(dir.File("a"));
  EXPECT_EQ(again.code(), ErrorCode::kNotFound);
  EXPECT_EQ(again.message().rfind("unlink " + dir.File("a") + ": ", 0), 0u);
  EXPECT_TRUE(RemoveFile(sub));  // a folder is not a file

  WriteFile(dir.File("prog"), "#!/bin/sh\n");
  // Starting from 0600 makes the result independent of the umask under which the file was written:
  // the 0755 below has to come from MakeExecutable.
  ASSERT_EQ(::chmod(dir.File("prog").c_str(), 0600), 0);
  ASSERT_TRUE(MakeExecutable(dir.File("prog")).ok());
  EXPECT_EQ(ModeOf(dir.File("prog")), 0755u);
  EXPECT_EQ(MakeExecutable(dir.File("gone")).code(), ErrorCode::kNotFound);
}

// ---------------------------------------------------------------------------
// Lock files

TEST(PlatformLockFile, OneHolderAtATime) {
  TempDir dir;
  const std::string path = dir.File("x.lock");
  Result<std::unique_ptr<LockFile>> first = LockFile::Open(path);
  // Both handles are in one process. The lock belongs to the handle and not to the process, so the
  // second must be kept out by the first.
  Result<std::unique_ptr<LockFile>> second = LockFile::Open(path);
  ASSERT_TRUE(first.ok() && second.ok());
  // The umask can be read just by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file is expected as 0644, with 077 as 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(path), 0644u & ~mask);
  ASSERT_TRUE(first.value->TryLock().value);
  EXPECT_TRUE(first.value->TryLock().value);  // held already
  Result<bool> other = second.value->TryLock();
  // A lock held elsewhere is an ordinary answer: no error, with the value false.
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value);
  first.value.reset();  // released with its handle
  EXPECT_TRUE(second.value->TryLock().value);
  // Opening creates the lock file itself, as above, but not the folder for it.
  EXPECT_EQ(LockFile::Open(dir.File("no/dir.lock")).error.code(), ErrorCode::kNotFound);
}

TEST(PlatformLockFile, AdoptInheritedTakesOnlyAHeldHandleOfThatFile) {
  TempDir dir;
  const std::string path = dir.File("x.lock");
  constexpr const char* kVar = "KIVO_PLATFORM_TEST_LOCK";
  Result<std::unique_ptr<LockFile>> held = LockFile::Open(path);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held.value->TryLock().value);
  // A valid open descriptor of a different file, so a check that merely asked whether the number
  // is open would wrongly accept it.
  const int other_fd = ::open(dir.File("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other_fd, 0);
  struct Case {
    const char* name;
    std::string value;  // "" with set=false: the variable is missing
    bool set;
  } cases[] = {
      {"missing", "", false},
      {"empty", "", true},
      {"not a number", "12x", true},
      {"negative", "-1", true},
      {"another file", std::to_string(other_fd), true},
      {"closed handle", "65000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case sets nothing and finds the variable missing; the calls in later cases remove
    // it again, so no case sees the value of the one before.
    if (c.set) ::setenv(kVar, c.value.c_str(), 1);
    EXPECT_EQ(LockFile::AdoptInherited(kVar, path), nullptr);
    EXPECT_EQ(std::getenv(kVar), nullptr);  // removed either way
  }
  // A handle of the lock file that does not hold the lock is refused too.
  Result<std::unique_ptr<LockFile>> idle = LockFile::Open(path);
  ASSERT_TRUE(idle.ok());
  ::setenv(kVar, std::to_string(idle.value->handle()).c_str(), 1);
  // The handle names the right file, but the lock is held through another one, so having the file
  // open is not enough.
  EXPECT_EQ(LockFile::AdoptInherited(kVar, path), nullptr);
  // A duplicate of the holder's handle shares its lock: taken over.
  const int dup = ::dup(held.value->handle());
  ::setenv(kVar, std::to_string(dup).c_str(), 1);
  std::unique_ptr<LockFile> adopted = LockFile::AdoptInherited(kVar, path);
  ASSERT_NE(adopted, nullptr);
  // The adopted lock uses the passed number itself and not a further copy. It now owns that
  // descriptor, so the test closes other_fd but not dup.
  EXPECT_EQ(adopted->handle(), dup);
  ::close(other_fd);
}

// ---------------------------------------------------------------------------
// Programs

TEST(PlatformProcess, RunProgramReturnsOutputOrSaysWhyNot) {
  RunOptions quick;
  quick.timeout = std::chrono::seconds(20);
  // The limit sits one byte below what the 65-byte case writes, while the successful cases stay
  // well under it.
  quick.max_output = 64;
  RunOptions slow = quick;
  slow.timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* script;
    // Points to quick or slow above, which must outlive the table.
    const RunOptions* options;
    std::string want_output;  // when it succeeds
    // An empty text marks a case that must succeed; the loop chooses its checks by it. Status 137
    // in the table is 128 plus signal 9, the shell convention for a killed program.
    std::string want_error;   // the end of the error's text, when it fails
  } cases[] = {
      {"echo hello; echo there", &quick, "hello\nthere\n", ""},
      {"read line; echo \"[$line]\"", &quick, "[]\n", ""},  // standard input reads nothing
      {"exit 3", &quick, "", ": ended with status 3"},
      {"kill -9 $$", &quick, "", "ended with status 137"},
      {"head -c 65 /dev/zero", &quick, "", "more than 64 bytes"},
      {"sleep 5", &slow, "", "no answer within 300 ms"},
      // The output closes but the program goes on.
      {"exec >/dev/null; sleep 5", &slow, "", "did not end within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = Clock::now();
    Result<std::string> r = RunProgram("/bin/sh", {"-c", c.script}, *c.options);
    // The bound leaves room for a busy machine but lies under the 20-second limit of quick, so a
    // quick case that waited for its timeout fails here.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error.message();
      EXPECT_EQ(r.value, c.want_output);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_TRUE(r.error.message().ends_with(c.want_error)) << r.error.message();
      // The error starts with the command line, so a log shows which program failed; the check
      // above covers the reason at the end.
      EXPECT_EQ(r.error.message().rfind("/bin/sh -c " + std::string(c.script), 0), 0u);
    }
  }
}

TEST(PlatformProcess, RunProgramLeavesOutDroppedVariables) {
  ::setenv("KIVO_PLATFORM_TEST_KEEP", "kept", 1);
  ::setenv("KIVO_PLATFORM_TEST_DROP", "dropped", 1);
  ::setenv("KIVO_PLATFORM_TEST_DROPX", "similar name", 1);
  RunOptions options;
  // Names must match as a whole: KIVO_PLATFORM_TEST_DROPX merely begins with the dropped name and
  // has to survive.
  options.drop_environment = {"KIVO_PLATFORM_TEST_DROP"};
  // In the shell, ${NAME-unset} prints "unset" when the variable does not exist and an empty text
  // when it is empty, so a variable that was blanked instead of removed would show.
  Result<std::string> r = RunProgram(
      "/bin/sh",
      {"-c",
       "echo \"${KIVO_PLATFORM_TEST_KEEP-unset} ${KIVO_PLATFORM_TEST_DROP-unset} "
       "${KIVO_PLATFORM_TEST_DROPX-unset}\""},
      options);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value, "kept unset similar name\n");
}

TEST(PlatformProcess, StartProgramHandsOverAFileAndRefusesTheUnstartable) {
  TempDir dir;
  // The started shell writes what it was given into a file through the
  // handed handle's number.
  Result<std::unique_ptr<LockFile>> lock = LockFile::Open(dir.File("l"));
  ASSERT_TRUE(lock.ok());
  // The handle is passed by number: the child learns the number from the named variable, as
  // AdoptInherited expects it.
  StartOptions options;
  options.handed_file = lock.value->handle();
  options.handed_file_variable = "KIVO_PLATFORM_TEST_FD";
  const std::string out = dir.File("out");
  // The script writes to a temporary name and renames it at the end, so the loop below sees the
  // output file either not at all or complete. "sh" becomes $0, which makes "arg" $1 and the
  // output path $2.
  ASSERT_TRUE(StartProgram("/bin/sh",
                           {"-c", "echo \"$KIVO_PLATFORM_TEST_FD $1\" > \"$2.tmp\"; "
                                  "[ -e /proc/self/fd/$KIVO_PLATFORM_TEST_FD ] && echo open >> \"$2.tmp\"; "
                                  "mv \"$2.tmp\" \"$2\"",
                            "sh", "arg", out},
                           options)
                  .ok());
  // StartProgram does not wait for the program, so the test polls for its result. If the file does
  // not come in time, the comparison below fails.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(out) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child sees the handle as 200, whatever its number is here; the second line shows that the
  // descriptor is really open there.
  EXPECT_EQ(kivo::testing::ReadFile(out), "200 arg\nopen\n");

  // The failure happens when the program file is to be run, yet it comes back from StartProgram
  // itself with the system's reason, so callers need not watch the child for it.
  Error missing = StartProgram(dir.File("none"), {});
  EXPECT_EQ(missing.message(), "fork/exec " + dir.File("none") + ": No such file or directory");
  WriteFile(dir.File("plain"), "not a program");
  Error plain = StartProgram(dir.File("plain"), {});
  EXPECT_EQ(plain.message(), "fork/exec " + dir.File("plain") + ": Permission denied");
}

TEST(PlatformProcess, StackAndLocalTime) {
  void* frames[16];
  EXPECT_GT(CaptureStack(frames, 16), 0u);
  // The count is a limit on the entries written, so a stack deeper than 2 must not run past it.
  EXPECT_LE(CaptureStack(frames, 2), 2u);
  // 400 days after the start of 1970 is 35 days into 1971. A time zone moves that by about a day
  // at most, so the year holds, and tm_year counts from 1900.
  const std::tm t = LocalTime(86400 * 400);  // February 1971 wherever the machine is
  EXPECT_EQ(t.tm_year, 71);
}

// ---------------------------------------------------------------------------
// Sockets

// A blocking client connected to 127.0.0.1:`port`.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection completes once the system has queued it at the listener, so this returns before
  // the test accepts it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Accepts one connection, waiting until the timeout if need be. Accept itself does not wait, so
// the loop alternates between trying and waiting for the listener to become readable. On a timeout
// it marks the test failed and returns without a connection; callers that go on should check the
// socket.
Accepted AcceptWithin(Socket listener, std::chrono::milliseconds timeout) {
  Accepted a;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    AcceptStatus s = Accept(listener, &a);
    if (s == AcceptStatus::kAccepted) return a;
    // The result is not needed: after a wake or a timeout the loop looks at the clock and tries
    // again.
    WaitReady(listener, false, deadline);
  }
  ADD_FAILURE() << "nothing accepted";
  return a;
}

TEST(PlatformNet, ListenRefusesAHeldPortAndAcceptsConnections) {
  // Port 0 lets the system choose a free port, which the result reports; tests can then run side
  // by side without clashing.
  Result<Listener> l = Listen("127.0.0.1", 0, 16);
  ASSERT_TRUE(l.ok()) << l.error.message();
  EXPECT_GT(l.value.port, 0);
  Result<Listener> again = Listen("127.0.0.1", l.value.port, 16);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error.message().rfind("cannot listen on 127.0.0.1:" +
                                            std::to_string(l.value.port) + ": ",
                                        0),
            0u);

  Accepted none;
  EXPECT_EQ(Accept(l.value.socket, &none), AcceptStatus::kNone);  // nobody waiting
  const int client = Connect(l.value.port);
  Accepted a = AcceptWithin(l.value.socket, std::chrono::seconds(10));
  // Stops here when nothing was accepted, because the addresses would mean nothing.
  ASSERT_NE(a.socket, kNoSocket);
  EXPECT_EQ(a.remote_ip, "127.0.0.1");
  EXPECT_EQ(a.local_ip, "127.0.0.1");
  EXPECT_EQ(a.local_port, l.value.port);
  EXPECT_GT(a.remote_port, 0);
  ::close(client);
  CloseSocket(a.socket);
  CloseSocket(l.value.socket);
}

TEST(PlatformNet, ReadsAndWritesNeverBlockNorRaiseSignals) {
  // Listens by name, while Connect uses the IPv4 loopback address, so the name has to lead to a
  // listener reachable there.
  Result<Listener> l = Listen("localhost", 0, 16);
  ASSERT_TRUE(l.ok()) << l.error.message();
  const int client = Connect(l.value.port);
  Accepted a = AcceptWithin(l.value.socket, std::chrono::seconds(10));
  char buf[64];
  size_t n = 99;
  // With no data yet the call returns at once with its own status, which keeps "nothing so far"
  // apart from the end of the stream.
  EXPECT_EQ(Receive(a.socket, buf, sizeof buf, &n), IoStatus::kWouldBlock);
  EXPECT_FALSE(WaitReady(a.socket, false, Clock::now() + std::chrono::milliseconds(50)));
  ASSERT_EQ(::send(client, "ping", 4, 0), 4);
  ASSERT_TRUE(WaitReady(a.socket, false, Clock::now() + std::chrono::seconds(10)));
  ASSERT_EQ(Receive(a.socket, buf, sizeof buf, &n), IoStatus::kDone);
  EXPECT_EQ(std::string(buf, n), "ping");
  ASSERT_EQ(Send(a.socket, "pong", 4, &n), IoStatus::kDone);
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(::recv(client, buf, sizeof buf, 0), 4);

  ShutdownWrite(a.socket);
  // Just the sending side was shut down; the client reads the end of the stream while its own side
  // is still open.
  EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 0);  // the end of the stream
  ::close(client);
  ASSERT_TRUE(WaitReady(a.socket, false, Clock::now() + std::chrono::seconds(10)));
  ASSERT_EQ(Receive(a.socket, buf, sizeof buf, &n), IoStatus::kDone);
  // kDone with 0 bytes is how the end of the stream is told, so a reader must check the count as
  // well as the status.
  EXPECT_EQ(n, 0u);  // the peer closed
  // Writing to the closed peer fails (no SIGPIPE ends the test).
  IoStatus s = IoStatus::kDone;
  // The first sends may still succeed, because the system learns of the closed peer from its
  // answer to them. The loop gives that answer up to about half a second.
  for (int i = 0; i < 100 && s != IoStatus::kFailed; ++i) {
    s = Send(a.socket, "x", 1, &n);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(s, IoStatus::kFailed);
  CloseSocket(a.socket);
  CloseSocket(l.value.socket);
}

TEST(PlatformNet, PollerReportsReadySocketsByTagAndWakes) {
  Result<std::unique_ptr<Poller>> p = Poller::Create();
  ASSERT_TRUE(p.ok()) << p.error.message();
  Poller& poller = *p.value;
  Result<Listener> l = Listen("127.0.0.1", 0, 16);
  ASSERT_TRUE(l.ok());
  // The poller reports the address given with a socket, so these variables serve by their
  // addresses and their values do not matter. They must live as long as the sockets are watched.
  int tag_listener = 0, tag_conn = 0;
  ASSERT_TRUE(poller.Add(l.value.socket, &tag_listener).ok());
  // The second Add for the same socket must report an error, which converts to true here.
  EXPECT_TRUE(poller.Add(l.value.socket, &tag_listener));  // watched already

  std::vector<void*> ready;
  // A timeout of 0 looks once and returns; finding nothing is a success with an empty list.
  ASSERT_TRUE(poller.Wait(0, &ready).ok());
  EXPECT_TRUE(ready.empty());

  const int client = Connect(l.value.port);
  ASSERT_TRUE(poller.Wait(10000, &ready).ok());
  EXPECT_EQ(ready, std::vector<void*>{&tag_listener});
  Accepted a = AcceptWithin(l.value.socket, std::chrono::seconds(10));
  ASSERT_TRUE(poller.Add(a.socket, &tag_conn).ok());
  // The listener is taken out before the second client connects, so that client's waiting
  // connection must not show up.
  poller.Remove(l.value.socket);

  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  const int client2 = Connect(l.value.port);  // not reported: the listener was removed
  ready.clear();
  ASSERT_TRUE(poller.Wait(10000, &ready).ok());
  EXPECT_EQ(ready, std::vector<void*>{&tag_conn});

  // A wake from another thread ends a long wait, reported once as nullptr.
  char buf[4];
  size_t n;
  // Takes the pending byte out first, so the connection has nothing left to report and the wake
  // stands alone in the next result.
  ASSERT_EQ(Receive(a.socket, buf, sizeof buf, &n), IoStatus::kDone);
  std::thread waker([&] {
    // The pause makes it likely that the main thread is already waiting when the wake comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poller.Wake();
  });
  ready.clear();
  const auto start = Clock::now();
  ASSERT_TRUE(poller.Wait(30000, &ready).ok());
  waker.join();
  // Far less than the 30 seconds allowed, so it was the wake and not the timeout that ended the
  // wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ready, std::vector<void*>{nullptr});
  ready.clear();
  ASSERT_TRUE(poller.Wait(0, &ready).ok());
  EXPECT_TRUE(ready.empty());  // the wake was consumed

  // A peer closing its end is reported too.
  ::close(client);
  ASSERT_TRUE(poller.Wait(10000, &ready).ok());
  EXPECT_EQ(ready, std::vector<void*>{&tag_conn});
  ::close(client2);
  CloseSocket(a.socket);
  CloseSocket(l.value.socket);
}

TEST(PlatformNet, WakeChannelBecomesReadableWhenSignalled) {
  Result<WakeChannel> c = OpenWakeChannel();
  ASSERT_TRUE(c.ok()) << c.error.message();
  // A fresh channel is quiet, so the wait runs to its deadline and returns false.
  EXPECT_FALSE(WaitReady(c.value.read_end, false, Clock::now() + std::chrono::milliseconds(20)));
  SignalWakeChannel(c.value);
  // The signal came before the wait began and is still seen: it stays in the channel until read,
  // so a signal sent early is not lost.
  EXPECT_TRUE(WaitReady(c.value.read_end, false, Clock::now() + std::chrono::seconds(10)));
  // Both ends belong to the caller, who closes each.
  CloseSocket(c.value.read_end);
  CloseSocket(c.value.write_end);
}

}  // namespace
}  // namespace kivo::platform
