/*
 * Exercises the registry store through its public calls and through the bytes of its file. Most
 * tests create a TempRegistry, which points the process-wide instance at a fresh folder, change
 * values through that instance, and then open a second CRegistry on the same path to see what
 * really reached the disk. Others open a store of their own to check missing, damaged or
 * unreadable files. Because the instance and the environment are shared by the whole process,
 * these tests cannot run in parallel threads of one process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_registry.h"

namespace {

// Binary mode keeps the bytes exact for comparisons. A file that cannot be opened reads as an
// empty string, so a missing file and an empty one look alike here.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(Registry, ValuesSurviveReopenWithAwkwardNamesAndTexts) {
  TempRegistry temp;
  CRegistry &reg = CRegistry::Instance();
  const std::string key = "CLSID\\{9AE308B2-1789-45D6-8473-1313E6E89F14}\\InprocServer32";
  // Collects the characters the file format itself uses, such as the equals sign, brackets,
  // percent and newline, plus a tab and non-ASCII bytes. It serves as both name and text, so
  // escaping is tested on both sides of the equals sign.
  const std::string awkward = "a=b [c] 100% \xE4\xB8\xAD\n\ttab";
  // A zero byte and a newline show that binary data is neither cut at a terminator nor split into
  // lines.
  const BYTE blob[] = {0, 1, 0xFF, 0x7F, '\n'};
  ASSERT_EQ(reg.SetString(key, "", "/opt/urvo/lib/libombrix.so"), S_OK);
  ASSERT_EQ(reg.SetString(key, "ThreadingModel", "Both"), S_OK);
  ASSERT_EQ(reg.SetString(key, awkward, awkward), S_OK);
  ASSERT_EQ(reg.SetDword(key, "Merit", 0x00400000), S_OK);
  ASSERT_EQ(reg.SetBinary(key, "Data", blob, sizeof blob), S_OK);
  // A null pointer is accepted with length zero, and the value must exist afterwards, unlike a
  // missing one.
  ASSERT_EQ(reg.SetBinary(key, "Empty", nullptr, 0), S_OK);

  CRegistry other;  // a second store reading the same file sees all of it
  ASSERT_EQ(other.Open(temp.path()), S_OK) << other.LastError();
  std::string s;
  DWORD d = 0;
  std::vector<BYTE> b;
  EXPECT_EQ(other.GetString(key, "", &s), S_OK);
  EXPECT_EQ(s, "/opt/urvo/lib/libombrix.so");
  EXPECT_EQ(other.GetString(key, awkward, &s), S_OK);
  EXPECT_EQ(s, awkward);
  // Names and key paths compare without regard to case, as on the platform.
  EXPECT_EQ(other.GetString("clsid\\{9ae308b2-1789-45d6-8473-1313e6e89f14}\\inprocserver32", "threadingmodel", &s),
            S_OK);
  EXPECT_EQ(s, "Both");
  EXPECT_EQ(other.GetDword(key, "Merit", &d), S_OK);
  EXPECT_EQ(d, 0x00400000u);
  EXPECT_EQ(other.GetBinary(key, "Data", &b), S_OK);
  EXPECT_EQ(b, std::vector<BYTE>(blob, blob + sizeof blob));
  EXPECT_EQ(other.GetBinary(key, "Empty", &b), S_OK);
  // The vector still held the five bytes of Data, so this also shows that the getter clears old
  // contents.
  EXPECT_TRUE(b.empty());
  // Type mismatch and absence are told apart.
  EXPECT_EQ(other.GetDword(key, "ThreadingModel", &d), E_INVALIDARG);
  EXPECT_EQ(other.GetString(key, "Missing", &s), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(other.GetString("NoSuchKey", "", &s), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, BatchedChangesAreWrittenOnceAtTheOutermostEnd) {
  TempRegistry temp;
  CRegistry &reg = CRegistry::Instance();
  ASSERT_EQ(reg.SetString("A", "first", "1"), S_OK);
  // The file's text before the batch, compared below to prove that nothing was written while a
  // batch was open.
  const std::string before = ReadFile(temp.path());
  {
    CRegistry::CBatch outer(reg);
    ASSERT_EQ(reg.SetString("A", "second", "2"), S_OK);
    {
      CRegistry::CBatch inner(reg);
      ASSERT_EQ(reg.SetDword("B\\C", "third", 3), S_OK);
      // Ending the inner batch succeeds but only lowers the nesting. Its destructor runs right
      // after, and must not end a batch a second time, or the outer one would close early and the
      // file comparison below would fail.
      EXPECT_EQ(inner.End(), S_OK);
    }
    // Readers in this process see the changes at once; the file waits.
    std::string s;
    EXPECT_EQ(reg.GetString("A", "second", &s), S_OK);
    EXPECT_EQ(ReadFile(temp.path()), before);
    EXPECT_EQ(outer.End(), S_OK);
  }
  CRegistry other;
  ASSERT_EQ(other.Open(temp.path()), S_OK) << other.LastError();
  std::string s;
  DWORD d = 0;
  EXPECT_EQ(other.GetString("A", "first", &s), S_OK);
  EXPECT_EQ(other.GetString("A", "second", &s), S_OK);
  EXPECT_EQ(s, "2");
  EXPECT_EQ(other.GetDword("B\\C", "third", &d), S_OK);
  EXPECT_EQ(d, 3u);
  // A batch left by an early return still writes when it goes.
  {
    CRegistry::CBatch batch(reg);
    ASSERT_EQ(reg.SetString("A", "fourth", "4"), S_OK);
  }
  // Opening again on the same object reloads the file; without it the store would still hold what
  // it read before the fourth value was written.
  ASSERT_EQ(other.Open(temp.path()), S_OK);
  EXPECT_EQ(other.GetString("A", "fourth", &s), S_OK);
  // Also shows that the destructors above balanced their begins: a batch left open would make this
  // call succeed.
  EXPECT_EQ(reg.EndBatch(), E_UNEXPECTED);  // no batch open
}

TEST(Registry, KeysEnumerateAndDeleteAsSubtrees) {
  TempRegistry temp;
  CRegistry &reg = CRegistry::Instance();
  ASSERT_EQ(reg.SetString("CLSID\\{A}\\InprocServer32", "", "x"), S_OK);
  ASSERT_EQ(reg.SetString("CLSID\\{B}", "", "y"), S_OK);
  // One call creates all three levels, without any value in them. {C} must therefore be listed
  // below although nothing was ever set in it.
  ASSERT_EQ(reg.CreateKey("CLSID\\{C}\\Deep\\Deeper"), S_OK);
  std::vector<std::string> names;
  ASSERT_EQ(reg.EnumKeys("CLSID", &names), S_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"{A}", "{B}", "{C}"}));
  // The vector already holds three names; the single one expected next shows that results replace
  // old contents.
  ASSERT_EQ(reg.EnumKeys("CLSID\\{A}", &names), S_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"InprocServer32"}));

  EXPECT_EQ(reg.DeleteKey("CLSID\\{C}"), S_OK);
  EXPECT_FALSE(reg.KeyExists("CLSID\\{C}\\Deep\\Deeper"));
  EXPECT_FALSE(reg.KeyExists("CLSID\\{C}"));
  EXPECT_TRUE(reg.KeyExists("CLSID\\{A}\\InprocServer32"));
  // Deleting an absent key is a success code, not an error, but S_FALSE lets callers tell that
  // nothing was removed.
  EXPECT_EQ(reg.DeleteKey("CLSID\\{C}"), S_FALSE);
  // A key whose name merely starts like the deleted one stays.
  ASSERT_EQ(reg.SetString("CLSID\\{A}X", "", "z"), S_OK);
  EXPECT_EQ(reg.DeleteKey("CLSID\\{A}"), S_OK);
  EXPECT_TRUE(reg.KeyExists("CLSID\\{A}X"));

  // Reads the file afresh, so the deletions are shown to be saved and not just applied in memory.
  CRegistry other;
  ASSERT_EQ(other.Open(temp.path()), S_OK);
  EXPECT_FALSE(other.KeyExists("CLSID\\{A}\\InprocServer32"));
  EXPECT_TRUE(other.KeyExists("CLSID\\{B}"));
}

TEST(Registry, MissingFileIsEmptyAndIsCreatedInMissingFoldersOnFirstChange) {
  TempRegistry temp;
  // A separate store is used, because TempRegistry has already opened the process instance on its
  // own path. Only its folder is borrowed here.
  CRegistry reg;
  const std::string path = temp.dir() + "/not/yet/there/registry";
  ASSERT_EQ(reg.Open(path), S_OK);
  EXPECT_FALSE(reg.KeyExists("CLSID"));
  // The first change has to create three nested folders before it can write the file.
  ASSERT_EQ(reg.SetDword("K", "v", 7), S_OK);
  EXPECT_NE(ReadFile(path).find("URVO-REGISTRY 1"), std::string::npos);
  // The atomic replace leaves no temp file behind.
  size_t files = 0;
  for (auto &e : std::filesystem::directory_iterator(temp.dir() + "/not/yet/there")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(Registry, CorruptFileIsReportedAndNeverOverwritten) {
  struct Case {
    const char *what;
    std::string text;
  };
  // Each text has one defect and otherwise follows the format, so a failure points to a single
  // check in the parser. For example, 0g has a digit that is not hexadecimal, and %4 has one digit
  // where an escape needs two.
  const Case cases[] = {
      {"empty file", ""},
      {"wrong first line", "hello\n[K]\n"},
      {"value before a key", "URVO-REGISTRY 1\nS a=b\n"},
      {"bad DWORD", "URVO-REGISTRY 1\n[K]\nD a=12\n"},
      {"bad hex", "URVO-REGISTRY 1\n[K]\nB a=0g\n"},
      {"truncated escape", "URVO-REGISTRY 1\n[K]\nS a=%4\n"},
      {"unterminated key", "URVO-REGISTRY 1\n[K\n"},
      {"unknown type", "URVO-REGISTRY 1\n[K]\nQ a=1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so no file or state carries over from the one before.
    TempRegistry temp;
    WriteFile(temp.path(), c.text);
    CRegistry reg;
    EXPECT_EQ(reg.Open(temp.path()), HRESULT_FROM_WIN32(ERROR_BADDB));
    EXPECT_NE(reg.LastError().find(temp.path()), std::string::npos) << reg.LastError();
    // The failed open must stay in force: a change is refused with the same error, since saving
    // would replace the damaged file with a nearly empty one.
    EXPECT_EQ(reg.SetString("K", "a", "b"), HRESULT_FROM_WIN32(ERROR_BADDB));
    EXPECT_EQ(ReadFile(temp.path()), c.text);
  }
}

TEST(Registry, UnreadablePathIsReported) {
  TempRegistry temp;
  CRegistry reg;
  EXPECT_TRUE(FAILED(reg.Open(temp.dir())));  // a folder, not a file
  EXPECT_NE(reg.LastError().find("cannot be read"), std::string::npos) << reg.LastError();
}

TEST(Registry, ConcurrentReadersSeeWholeValuesWhileOneWrites) {
  TempRegistry temp;
  CRegistry &reg = CRegistry::Instance();
  ASSERT_EQ(reg.SetString("K", "v", "0"), S_OK);
  // Set from the reader threads and checked once after they are joined, which keeps the assertions
  // on the main thread.
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string s;
        // The value exists before the threads start and is never deleted, so not found or empty
        // means that a reader caught a change half done.
        if (reg.GetString("K", "v", &s) != S_OK || s.empty()) bad = true;
      }
    });
  for (int i = 1; i <= 50; ++i) ASSERT_EQ(reg.SetString("K", "v", std::to_string(i)), S_OK);
  for (auto &t : readers) t.join();
  EXPECT_FALSE(bad);
  std::string s;
  EXPECT_EQ(reg.GetString("K", "v", &s), S_OK);
  EXPECT_EQ(s, "50");
}

TEST(Registry, DefaultPathFollowsEnvironment) {
  const char *saved = std::getenv("URVO_REGISTRY");
  // Copied at once, since the pointer from getenv may become invalid when setenv changes the
  // variable.
  std::string keep = saved ? saved : "";
  setenv("URVO_REGISTRY", "/somewhere/reg", 1);
  // This variable gives the whole file path, used as it stands and ahead of the other variables.
  EXPECT_EQ(CRegistry::DefaultPath(), "/somewhere/reg");
  unsetenv("URVO_REGISTRY");
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  std::string keepXdg = xdg ? xdg : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // Here the variable names only the configuration folder, and the rest of the path is appended.
  EXPECT_EQ(CRegistry::DefaultPath(), "/cfg/urvo/registry");
  if (xdg)
    setenv("XDG_CONFIG_HOME", keepXdg.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  // With nothing set there is no default, never the working directory.
  const char *home = std::getenv("HOME");
  std::string keepHome = home ? home : "";
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(CRegistry::DefaultPath(), "");
  CRegistry nowhere;
  EXPECT_TRUE(FAILED(nowhere.Open(CRegistry::DefaultPath())));
  // The message has to name the variable, so that a user can see what to set.
  EXPECT_NE(nowhere.LastError().find("HOME"), std::string::npos) << nowhere.LastError();
  // As with a damaged file, a store whose open failed refuses changes.
  EXPECT_TRUE(FAILED(nowhere.SetString("K", "v", "x")));
  if (home) setenv("HOME", keepHome.c_str(), 1);
  if (xdg)
    setenv("XDG_CONFIG_HOME", keepXdg.c_str(), 1);
  if (saved) setenv("URVO_REGISTRY", keep.c_str(), 1);
}

// A save never follows what someone planted beside the registry: the
// temporary is a fresh name made with O_EXCL.
TEST(Registry, SaveIgnoresPlantedTemporaries) {
  TempRegistry reg;
  // The links below lead to this file, so any write that followed one of them would change its
  // text.
  const std::string victim = reg.dir() + "/victim";
  {
    std::ofstream out(victim);
    out << "keep me";
  }
  // The names a predictable writer would use.
  for (const std::string &name : {reg.path() + ".tmp." + std::to_string(getpid()), reg.path() + ".tmp"})
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
  // This save has to succeed although both names are already taken.
  ASSERT_EQ(CRegistry::Instance().SetString("K", "v", "x"), S_OK);
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
  // The registry, the victim and the two links: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(reg.dir()), std::filesystem::directory_iterator()), 4);
}

}  // namespace
