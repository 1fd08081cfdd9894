// File, path and directory helpers: share modes within and across processes, the rename that
// never replaces, lexical full paths, listings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "PlatformFile.h"
#include "ZorFile.h"
#include "ZorLog.h"

namespace {

// Exercises the wide-path file helpers, mostly inside a real temporary directory, and checks
// results from outside through standard streams, std::filesystem or POSIX calls. FileTest makes
// that directory current, so relative names and the absolute ones from WidePath meet in the same
// place. The share-mode tests replay pairs of opens described as data, first in one process and
// then across a fork. LoggedErrors collects what the helpers log, and DeepDirectory moves the
// process into very long paths and back out. The last two tests touch no files of their own and so
// do without the fixture.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory for each test, made the current directory for its duration.
class FileTest : public testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the pattern must be a writable array and m_dir can be
  // copied from it only afterwards. The old current directory is read before the change, because
  // TearDown has to go back to it.
  void SetUp() override {
    char pattern[] = "/tmp/vell_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_previousDir = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
  }
  void TearDown() override {
    // Step out before deleting. Otherwise the process would be left in a directory that no longer
    // exists, and the next SetUp could not read its current directory.
    std::filesystem::current_path(m_previousDir);
    std::filesystem::remove_all(m_dir);
  }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  std::wstring WidePath(const std::string& name) const { return PlatformNativeToWide(Path(name)); }

  std::string m_dir;
  std::filesystem::path m_previousDir;
};

TEST_F(FileTest, OpenModes) {
  // A read-only open of a missing file fails, whereas the read-write open that follows creates its
  // file.
  EXPECT_EQ(ZorOpenFile(WidePath("missing").c_str(), ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE), -1);
  const int32_t created =
      ZorOpenFile(WidePath("new").c_str(), ZOR_OPEN_READ_WRITE, ZOR_SHARE_DENY_NONE);
  ASSERT_GE(created, 0);
  EXPECT_EQ(ZorWriteToFile(created, "abc", 3), 3);
  ZorCloseFile(created);
  EXPECT_EQ(ReadAll(Path("new")), "abc");

  // Read-only opens cannot write.
  const int32_t reading =
      ZorOpenFile(WidePath("new").c_str(), static_cast<ZorOpenMode>(7), ZOR_SHARE_DENY_NONE);
  ASSERT_GE(reading, 0);
  // The mode value 7 is accepted and gives read access only: the open succeeds and the write
  // returns -1.
  EXPECT_EQ(ZorWriteToFile(reading, "x", 1), -1);
  ZorCloseFile(reading);

  // Unlike the mode, the share mode is checked: 3 and -1 are refused, although the file exists and
  // could be opened.
  EXPECT_EQ(ZorOpenFile(WidePath("new").c_str(), ZOR_OPEN_READ_ONLY, static_cast<ZorShareMode>(3)),
            -1);
  EXPECT_EQ(ZorCreateFile(WidePath("new").c_str(), static_cast<ZorShareMode>(-1)), -1);
  EXPECT_EQ(ZorOpenFile(nullptr, ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE), -1);
  // A directory is refused even for reading, where a plain POSIX open with O_RDONLY would succeed.
  EXPECT_EQ(
      ZorOpenFile(PlatformNativeToWide(m_dir).c_str(), ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE),
      -1);
}

// Reads, writes and seeks move one shared position, so each expected number follows from the step
// before it and the calls cannot be reordered.
TEST_F(FileTest, ReadWriteSeekTell) {
  const int32_t file = ZorCreateFile(WidePath("data").c_str(), ZOR_SHARE_DENY_READ_WRITE);
  ASSERT_GE(file, 0);
  EXPECT_EQ(ZorWriteToFile(file, "hello world", 11), 11);
  EXPECT_EQ(ZorTell(file), 11);
  EXPECT_EQ(ZorLseek(file, 6, 0), 6);
  // Zero-filled, so the 5 bytes read later are followed by a terminator and the buffer can be
  // compared as a string.
  char buffer[16] = {};
  // Sixteen bytes are asked for but only 5 lie between position 6 and the end at 11. A short count
  // is a success, and the next read returns 0 for end of file.
  EXPECT_EQ(ZorReadFromFile(file, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(ZorReadFromFile(file, buffer, sizeof buffer), 0);
  // The last argument picks the origin: 0 is the start, 1 the current position, 2 the end. So 11 -
  // 5 gives 6, then 6 + 1 gives 7, and origin 3 is refused.
  EXPECT_EQ(ZorLseek(file, -5, 2), 6);
  EXPECT_EQ(ZorLseek(file, 1, 1), 7);
  EXPECT_EQ(ZorLseek(file, 0, 3), -1);
  // A position past 32 bits is refused, and the file stays where it was.
  EXPECT_EQ(ZorLseek(file, INT32_MAX, 0), INT32_MAX);
  // INT32_MAX + 1 does not fit the int32_t result, so the move must be undone or not made at all;
  // the tell that follows checks this.
  EXPECT_EQ(ZorLseek(file, 1, 1), -1);
  EXPECT_EQ(ZorTell(file), INT32_MAX);
  ZorCloseFile(file);
  EXPECT_EQ(ZorReadFromFile(file, buffer, 1), -1);
}

// Nothing is written between create and close, so an empty file afterwards shows that the create
// itself discards the 17 old bytes.
TEST_F(FileTest, CreateTruncates) {
  WriteAll(Path("old"), "previous contents");
  const int32_t file = ZorCreateFile(WidePath("old").c_str(), ZOR_SHARE_DENY_NONE);
  ASSERT_GE(file, 0);
  ZorCloseFile(file);
  EXPECT_EQ(ReadAll(Path("old")), "");
}

// One open attempt as data, replayed by OpenAs. With kind Create the mode is ignored, because
// ZorCreateFile takes none.
struct OpenCall {
  enum Kind { Open, Create } kind;
  ZorOpenMode mode;
  ZorShareMode share;
};

int32_t OpenAs(const std::wstring& path, const OpenCall& call) {
  return call.kind == OpenCall::Create ? ZorCreateFile(path.c_str(), call.share)
                                       : ZorOpenFile(path.c_str(), call.mode, call.share);
}

// Two opens of the same file, and whether the second may succeed while the first is still held.
struct ShareCase {
  const char* name;
  OpenCall first, second;
  bool secondOpens;
};

constexpr OpenCall kReadDenyAll{OpenCall::Open, ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_READ_WRITE};
constexpr OpenCall kReadDenyWrite{OpenCall::Open, ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_WRITE};
constexpr OpenCall kReadDenyNone{OpenCall::Open, ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE};
constexpr OpenCall kWriteDenyAll{OpenCall::Open, ZOR_OPEN_READ_WRITE, ZOR_SHARE_DENY_READ_WRITE};
constexpr OpenCall kWriteDenyWrite{OpenCall::Open, ZOR_OPEN_READ_WRITE, ZOR_SHARE_DENY_WRITE};
constexpr OpenCall kWriteDenyNone{OpenCall::Open, ZOR_OPEN_READ_WRITE, ZOR_SHARE_DENY_NONE};
constexpr OpenCall kCreateDenyNone{OpenCall::Create, ZOR_OPEN_READ_WRITE, ZOR_SHARE_DENY_NONE};

// Conflicts count in both directions: the share mode already held must permit the newcomer's
// access, and the newcomer's share mode must permit the access already granted. In "write, then
// deny write" the first open denies nothing, yet the second fails because it forbids writing that
// is already allowed. A share mode does not limit its own holder, so "write denying write, then
// read" succeeds.
const ShareCase kShareCases[] = {
    {"deny all, then read", kWriteDenyAll, kReadDenyNone, false},
    {"read denying all, then read", kReadDenyAll, kReadDenyNone, false},
    {"read, then deny all", kReadDenyNone, kReadDenyAll, false},
    {"deny write, then write", kReadDenyWrite, kWriteDenyNone, false},
    {"deny write, then create", kReadDenyWrite, kCreateDenyNone, false},
    {"write, then deny write", kWriteDenyNone, kReadDenyWrite, false},
    {"write denying write, then read", kWriteDenyWrite, kReadDenyNone, true},
    {"both read denying write", kReadDenyWrite, kReadDenyWrite, true},
    {"both share everything", kWriteDenyNone, kWriteDenyNone, true},
    {"read sharing all, then create", kReadDenyNone, kCreateDenyNone, true},
};

TEST_F(FileTest, ShareModesWithinOneProcess) {
  for (const ShareCase& c : kShareCases) {
    // Written afresh for each case, since a create in the previous round may have emptied the
    // file. Both handles of that round are closed by now.
    WriteAll(Path("shared"), "contents");
    const int32_t first = OpenAs(WidePath("shared"), c.first);
    ASSERT_GE(first, 0) << c.name;
    // Cleared so that a value left by an earlier call cannot pass for a sharing violation.
    errno = 0;
    const int32_t second = OpenAs(WidePath("shared"), c.second);
    EXPECT_EQ(second >= 0, c.secondOpens) << c.name;
    if (second < 0) {
      // errno is checked before ReadAll, whose own system calls could overwrite it.
      EXPECT_TRUE(PlatformIsSharingViolation(errno)) << c.name;
      // A refused create must not have emptied the file.
      EXPECT_EQ(ReadAll(Path("shared")), "contents") << c.name;
    }
    // In the refused cases second is -1, so the loop depends on ZorCloseFile putting up with a
    // handle that was not opened.
    ZorCloseFile(second);
    ZorCloseFile(first);
    // Once the first is closed the second always opens.
    const int32_t again = OpenAs(WidePath("shared"), c.second);
    EXPECT_GE(again, 0) << c.name;
    ZorCloseFile(again);
  }
}

// The child holds the file open with a share mode; the parent's conflicting open fails while
// the child holds it and succeeds once the child has closed it.
TEST_F(FileTest, ShareModesAcrossProcesses) {
  WriteAll(Path("shared"), "contents");
  // Two pipes order the processes: the child reports on the first that its open is done, and the
  // parent says on the second that the child may close. Without them the parent could try its open
  // before the child holds the file.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int32_t file =
        ZorOpenFile(WidePath("shared").c_str(), ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_WRITE);
    const char opened = file >= 0 ? 'y' : 'n';
    char go;
    // The blocking read keeps the file open until the parent has made its checks. Status 2 tells a
    // broken pipe apart from the normal exit with 0.
    if (write(toParent[1], &opened, 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(2);
    ZorCloseFile(file);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, and keeps the
    // child from running on into the rest of the tests.
    _exit(0);
  }
  char opened = 0;
  // Blocks until the child has tried its open, so the conflict below cannot come too early.
  ASSERT_EQ(read(toParent[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'y');
  errno = 0;
  EXPECT_EQ(ZorOpenFile(WidePath("shared").c_str(), ZOR_OPEN_READ_WRITE, ZOR_SHARE_DENY_NONE), -1);
  EXPECT_TRUE(PlatformIsSharingViolation(errno));
  // Both sides read and both deny only writing, so each share mode permits what the other does.
  const int32_t reader =
      ZorOpenFile(WidePath("shared").c_str(), ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_WRITE);
  EXPECT_GE(reader, 0);  // reading alongside is allowed
  ZorCloseFile(reader);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  // Waiting for the exit, not just sending the byte, makes sure the child's handle is closed
  // before the writer tries.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int32_t writer =
      ZorOpenFile(WidePath("shared").c_str(), ZOR_OPEN_READ_WRITE, ZOR_SHARE_DENY_NONE);
  EXPECT_GE(writer, 0);
  ZorCloseFile(writer);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(FileTest, RenameNeverReplaces) {
  WriteAll(Path("a"), "first");
  WriteAll(Path("b"), "second");
  // Both names are taken relative to the fixture's directory. A refusal must leave source and
  // target as they were, which the two reads check.
  EXPECT_FALSE(ZorRenameFile(L"a", L"b"));
  EXPECT_EQ(ReadAll(Path("a")), "first");
  EXPECT_EQ(ReadAll(Path("b")), "second");
  // No directory named sub exists, so handing the text to the system unchanged would fail; it has
  // to be reduced to "c" first.
  EXPECT_TRUE(ZorRenameFile(L"a", L"sub\\..\\c"));  // relative, backslashes, resolved lexically
  EXPECT_FALSE(ZorIsPathExistingFile(WidePath("a")));
  EXPECT_EQ(ReadAll(Path("c")), "first");
  EXPECT_FALSE(ZorRenameFile(L"missing", L"d"));
}

// The error lines logged while it is alive.
class LoggedErrors {
 public:
  // The listener is a plain function without an object, so the lines are kept in static members.
  // Two instances alive at once would share them, and the first one destroyed would stop the
  // capture for both.
  LoggedErrors() { ZOR::RegisterLogListener(&Capture, ZOR::LOGTYPE_ERR, true, 1); }
  ~LoggedErrors() {
    // Unregister first: a line logged between the clearing and the removal would turn up in the
    // next instance.
    ZOR::UnregisterLogListener(&Capture);
    std::lock_guard lock(s_mutex);
    s_lines.clear();
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // logging.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(s_mutex);
    return s_lines;
  }

 private:
  static void Capture(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) {
    std::lock_guard lock(s_mutex);
    s_lines.emplace_back(text);
  }
  static inline std::mutex s_mutex;
  static inline std::vector<std::string> s_lines;
};

TEST_F(FileTest, RemoveFileLogsFailures) {
  LoggedErrors errors;
  WriteAll(Path("doomed"), "x");
  ZorRemoveFile(WidePath("doomed"));
  EXPECT_FALSE(std::filesystem::exists(Path("doomed")));
  ZorRemoveFile(L"never\\there");
  // The successful removal logs nothing, so one line is expected in all. It repeats the path as it
  // was passed, backslashes included, followed by the errno number.
  EXPECT_EQ(errors.Lines(), std::vector<std::string>{"Couldn't delete file never\\there - " +
                                                     std::to_string(ENOENT)});
}

// A chain of nested directories made and entered one step at a time (their full path may be
// longer than the system takes in one call), and removed the same way.
class DeepDirectory {
 public:
  // Leaves the process in the deepest level it reached. When a step fails, m_depth drops to the
  // number of levels completed, so the destructor climbs only that many.
  DeepDirectory(const std::string& name, size_t depth) : m_name(name), m_depth(depth) {
    for (size_t i = 0; i < m_depth; ++i) {
      if (mkdir(m_name.c_str(), 0700) != 0 || chdir(m_name.c_str()) != 0) {
        m_depth = i;
        ADD_FAILURE() << "could not make level " << i << ": " << strerror(errno);
        break;
      }
    }
  }
  // Starts from the deepest level, stepping up and then removing the directory just left. The test
  // must therefore still be in that level, and the level must be empty, when the object goes out
  // of scope.
  ~DeepDirectory() {
    for (size_t i = 0; i < m_depth; ++i) {
      if (chdir("..") != 0 || rmdir(m_name.c_str()) != 0) ADD_FAILURE() << strerror(errno);
    }
  }

 private:
  std::string m_name;
  size_t m_depth;
};

// The path buffer holds 4,096 characters, however many bytes their UTF-8 takes.
TEST_F(FileTest, PathLimitCountsCharacters) {
  // Each level adds 110 characters and a slash, 111 in all, whichever name is used. In bytes the
  // accented name takes 221 per level. The test directory itself adds 21.
  const std::string level(110, 'x');
  const std::string accented = [] {
    std::string text;
    for (int i = 0; i < 110; ++i) text += "\xC3\xA9";  // e acute: 2 bytes, 1 character
    return text;
  }();
  const std::wstring cwd = PlatformNativeToWide(m_dir);
  {
    DeepDirectory deep(accented, 20);  // 2,241 characters, 4,441 bytes
    const std::wstring here = ZorGetCurrentWorkingDirectory();
    // If this fails the body returns early, but the destructor of deep still runs and leads back
    // to the test directory.
    ASSERT_EQ(here.size(), cwd.size() + 20 * 111);
    EXPECT_EQ(here.substr(0, cwd.size()), cwd);
    EXPECT_EQ(ZorGetAbsolutePath(L"x"), here + L"/x");
    // A relative name, because the absolute path is 4,441 bytes before the file name is even
    // added.
    WriteAll("file", "x");
    std::wstring full;
    EXPECT_TRUE(ZorIsPathExistingFile(L"file", full));
    EXPECT_EQ(full, here + L"/file");
    EXPECT_TRUE(ZorRenameFile(L"file", L"moved"));
    EXPECT_TRUE(ZorIsPathExistingFile(L"moved", full));
    // The file has to go before deep is destroyed, since rmdir refuses a directory that is not
    // empty.
    EXPECT_EQ(unlink("moved"), 0);
  }
  {
    DeepDirectory deep(level, 37);  // 4,128 characters: past the buffer
    LoggedErrors errors;
    EXPECT_EQ(ZorGetCurrentWorkingDirectory(), L"");
    EXPECT_EQ(ZorGetAbsolutePath(L"x"), L"");
    // Two calls fail but exactly one line is expected. Its first number is the length that would
    // have been needed, 21 + 37 * 111 = 4,128.
    EXPECT_EQ(errors.Lines(), std::vector<std::string>{"Couldn't get current directory (" +
                                                       std::to_string(cwd.size() + 37 * 111) +
                                                       ", " + std::to_string(ERANGE) + ")"});
  }
}

struct AbsoluteCase {
  const wchar_t* path;
  std::wstring expected;  // "~" stands for the current directory
};

// Full paths come from the text alone; a symbolic link is not followed, so "link/.." is the
// directory that holds the link, not the parent of its target.
TEST_F(FileTest, AbsolutePathsAreLexical) {
  std::filesystem::create_directory(Path("real"));
  // The target lies outside the test directory, so following the link would show: "link/.." would
  // then end up near /usr instead of in the test directory.
  std::filesystem::create_directory_symlink("/usr/lib", Path("link"));
  const std::wstring cwd = PlatformNativeToWide(m_dir);
  // Both slashes separate, and runs of them count as one. A trailing separator is kept, ".." at
  // the root stays at the root, and an empty path stays empty instead of becoming the current
  // directory.
  const AbsoluteCase cases[] = {
      {L"a\\b", L"~/a/b"},
      {L"a/./b/../c", L"~/a/c"},
      {L"a//b\\\\c", L"~/a/b/c"},
      {L"link/..", L"~"},
      {L"link/../real", L"~/real"},
      {L"dir/", L"~/dir/"},
      {L"/x/../../y", L"/y"},
      {L"\\abs\\path\\", L"/abs/path/"},
      {L"/", L"/"},
      {L"..", cwd.substr(0, cwd.rfind(L'/'))},
      {L"", L""},
  };
  for (const AbsoluteCase& c : cases) {
    std::wstring expected = c.expected;
    if (!expected.empty() && expected[0] == L'~') expected = cwd + expected.substr(1);
    EXPECT_EQ(ZorGetAbsolutePath(c.path), expected) << PlatformWideToNative(c.path);
  }
  EXPECT_EQ(ZorGetAbsolutePath(std::wstring(5000, L'x')), L"");  // past the path buffer
  // Resolving paths, including the one that was too long, must not have moved the current
  // directory.
  EXPECT_EQ(ZorGetCurrentWorkingDirectory(), cwd);
}

TEST_F(FileTest, PathTests) {
  WriteAll(Path("file"), "x");
  std::filesystem::create_directory(Path("dir"));
  // Despite its name the check accepts directories too; ZorIsPathDirectory tells the two apart.
  EXPECT_TRUE(ZorIsPathExistingFile(WidePath("dir")));
  EXPECT_TRUE(ZorIsPathExistingFile(WidePath("file")));
  EXPECT_FALSE(ZorIsPathExistingFile(WidePath("nothing")));
  EXPECT_TRUE(ZorIsPathDirectory(WidePath("dir").c_str()));
  EXPECT_FALSE(ZorIsPathDirectory(WidePath("file").c_str()));
  EXPECT_FALSE(ZorIsPathDirectory(nullptr));

  std::wstring full = L"untouched";
  EXPECT_TRUE(ZorIsPathExistingFile(L".\\dir\\..\\file", full));
  EXPECT_EQ(full, WidePath("file"));
  // The full path is stored even when nothing exists there. Only the empty path, tried next,
  // leaves the output untouched, so callers must go by the return value.
  EXPECT_FALSE(ZorIsPathExistingFile(L"nothing", full));
  EXPECT_EQ(full, WidePath("nothing"));
  full = L"untouched";
  EXPECT_FALSE(ZorIsPathExistingFile(L"", full));
  EXPECT_EQ(full, L"untouched");

  // The first character decides: a leading slash or backslash makes a path absolute, and
  // everything else here, the empty text included, is relative.
  for (const wchar_t* relative : {L"a", L"a/b", L"./a", L"..\\a", L""})
    EXPECT_TRUE(ZorIsPathRelative(relative));
  for (const wchar_t* absolute : {L"/a", L"\\a"}) EXPECT_FALSE(ZorIsPathRelative(absolute));
}

// Names the system holds as bytes that are not UTF-8 survive the trip through wide text.
TEST_F(FileTest, DirectoryContentsLowerAToZOnly) {
  WriteAll(Path("Readme.TXT"), "");
  std::filesystem::create_directory(Path("Data"));
  WriteAll(Path("\xC3\x80Z"), "");  // "ÀZ": only the Z is lowered
  // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
  // the escape.
  WriteAll(Path("raw\xFF"
                "B"),
           "");  // not UTF-8
  // The entry present beforehand shows that a listing adds to the set without clearing it. The
  // exact comparison also rules out "." and ".." entries.
  std::set<std::wstring> names{L"kept"};
  ZorGetDirectoryContents(PlatformNativeToWide(m_dir), names);
  const std::set<std::wstring> expected{L"kept", L"readme.txt", L"data", L"\u00C0z",
                                        L"raw\xDCFF"
                                        L"b"};
  EXPECT_EQ(names, expected);

  // The open uses the original capital B, since the lowered name from the listing is a different
  // file on a case-sensitive system. The surrogate 0xDCFF has to turn back into byte 0xFF for the
  // file to be found.
  const int32_t file = ZorOpenFile((PlatformNativeToWide(m_dir) + L"/raw\xDCFF"
                                                                  L"B")
                                       .c_str(),
                                   ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE);
  EXPECT_GE(file, 0);
  ZorCloseFile(file);

  // A directory that cannot be listed leaves the names collected so far as they were.
  ZorGetDirectoryContents(WidePath("missing"), names);
  EXPECT_EQ(names, expected);
}

// System names are bytes: valid UTF-8 becomes its characters, any other byte a lone surrogate
// that turns back into the same byte.
TEST(FilePaths, NameConversionIsLossless) {
  struct Case {
    const char* native;
    std::wstring wide;
  };
  // A byte that is not part of valid UTF-8 becomes 0xDC00 plus its value, so 0xFF gives 0xDCFF.
  // Valid UTF-8 does not decode to surrogates, which keeps the way back unambiguous.
  const Case cases[] = {
      {"plain", L"plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", L"caf\u00E9 \u20AC \U0001F600"},
      {"bad\xFF\xC3", L"bad\xDCFF\xDCC3"},      // a stray byte and a cut sequence
      {"\xC0\xAF", L"\xDCC0\xDCAF"},            // an overlong '/' is not a separator
      {"\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformNativeToWide(c.native), c.wide) << c.native;
    EXPECT_EQ(PlatformWideToNative(c.wide), c.native) << c.native;
  }
}

TEST(FilePaths, ExecutablePath) {
  const std::wstring path = ZorExecutablePath();
  EXPECT_EQ(path.front(), L'/');
  // Looks for part of the path only, so the build directory may vary, but the test program must
  // keep this text in its path.
  EXPECT_NE(path.find(L"zorcore_test_file"), std::wstring::npos);
}

}  // namespace
