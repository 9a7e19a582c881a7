// Nothing a second graph would share: modules registered into a store of
// their own are found through that store only, and a debug sink bound to a
// thread hears that thread and the threads it makes, and no other.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "framework/debug.h"
#include "framework/mapper.h"
#include "framework/modload.h"
#include "framework/registry.h"
#include "framework/wxutil.h"
#include "temp_registry.h"

namespace {

URVO_GUID(CLSID_RegTestObject, 0x5E1A0C11, 0x7B2D, 0x4C3E, 0x9F, 0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);

TEST(PerGraph, ModulesRegisteredIntoAStoreAreFoundThroughItAlone) {
  // Keeps the fallback store empty, which gives the found_in(nullptr) check below its meaning.
  TempRegistry process;  // the process-wide store, empty
  TempRegistry dir_a, dir_b;
  CRegistry a, b;
  ASSERT_EQ(a.Open(dir_a.dir() + "/own"), S_OK);
  ASSERT_EQ(b.Open(dir_b.dir() + "/own"), S_OK);
  const std::string module = std::filesystem::canonical(URVO_REGMODULE_PATH).string();
  {
    // CoRegisterModule takes no store argument; it writes to whichever store is current, and this
    // scope makes that a until the block ends.
    CRegistry::CScope bound(&a);
    std::string reason;
    ASSERT_EQ(CoRegisterModule(module, TRUE, &reason), S_OK) << reason;
    EXPECT_EQ(&CRegistry::Current(), &a);
  }
  EXPECT_EQ(&CRegistry::Current(), &CRegistry::Instance());
  std::string path;
  // Succeeds only if both the filter entry and the server path are found in the given store. The
  // && stops at the first miss, so path may still hold the value from an earlier call.
  auto found_in = [&](CRegistry *store) {
    CRegistry::CScope bound(store);
    std::vector<CRegisteredFilter> found;
    return CFilterMapper2::FindFiltersForInput(MEDIATYPE_Video, MEDIASUBTYPE_YV12, &found) == S_OK &&
           CoGetInprocServerPath(CLSID_RegTestObject, &path) == S_OK && path == module;
  };
  EXPECT_TRUE(found_in(&a));
  EXPECT_FALSE(found_in(&b));
  EXPECT_FALSE(found_in(nullptr));  // Instance()

  std::string reason;
  // Runs with no store bound, and the load failure must name the file in the reason text.
  EXPECT_EQ(CoRegisterModule(dir_a.dir() + "/absent.so", TRUE, &reason), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_NE(reason.find("absent.so cannot be loaded"), std::string::npos) << reason;
  {
    // Removal also acts on the current store, so a has to be bound again.
    CRegistry::CScope bound(&a);
    ASSERT_EQ(CoRegisterModule(module, FALSE, &reason), S_OK) << reason;
  }
  EXPECT_FALSE(found_in(&a));
}

TEST(PerGraph, ABoundDebugSinkHearsItsThreadAndTheThreadsItMakes) {
  // The bound sink is called on the created thread as well as on this one, so the vector it fills
  // is guarded.
  std::mutex lock;
  std::vector<std::string> bound_lines;
  CDebugCapture process;
  auto write_on_new_thread = [](const char *text) {
    // The lambda captures nothing, which lets it convert to a plain thread function; the text
    // travels through the void pointer instead. The wait below fixes the order of the lines and
    // keeps text valid while the thread uses it.
    HANDLE h = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      OutputDebugStringA(static_cast<const char *>(p));
      return 0;
    }, const_cast<char *>(text), 0, nullptr);
    ASSERT_NE(h, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  };
  {
    CDebugSinkScope scope([&](const char *text) {
      std::lock_guard guard(lock);
      bound_lines.emplace_back(text);
    });
    OutputDebugStringA("on the bound thread");
    write_on_new_thread("on a thread it made");
    // A thread of its own (not made through the framework) is not bound.
    std::thread([] { OutputDebugStringA("on a stranger"); }).join();
  }
  OutputDebugStringA("after the scope");
  write_on_new_thread("made after the scope");
  // Together the two lists show that a bound sink replaces the process sink: no line appears in
  // both.
  EXPECT_EQ(bound_lines, (std::vector<std::string>{"on the bound thread", "on a thread it made"}));
  EXPECT_EQ(process.Lines(), (std::vector<std::string>{"on a stranger", "after the scope", "made after the scope"}));
}

TEST(PerGraph, AnEmptyBoundSinkDiscardsWhatWouldReachTheProcessSink) {
  CDebugCapture process;
  {
    // A null sink still counts as bound: output is swallowed and does not fall back to the process
    // sink.
    CDebugSinkScope quiet(nullptr);
    OutputDebugStringA("unheard");
  }
  EXPECT_TRUE(process.Lines().empty());
}

}  // namespace
