// The module loader inside one process: where it looks, and loading once under contention.
#include "platform/modules/Modules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fs/ExecutablePath.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBuiltFreeImage = fs::path(PELLORA_BINARY_DIR) / "lib" / "pellora" / "pellcore-freeimage.so";

// Restores the seams the test executables start with.
struct SeamGuard {
  ~SeamGuard() {
    plat::SetModuleFolderForTest(PELLORA_BINARY_DIR "/lib/pellora");
    plat::SetExecutablePathForTest(nullptr);
    plat::SetModuleOpenHookForTest(nullptr);
  }
};

TEST(ModuleFolders, LibFolderBesideTheExecutablesFolderResolvedThroughLinks) {
  SeamGuard guard;
  testsupport::TempDir d;
  fs::create_directories(d / "prefix" / "bin");
  fs::create_directories(d / "prefix" / "lib" / "pellora");
  testsupport::WriteText(d / "prefix" / "bin" / "PelloraThumbnail", "");
  fs::create_directories(d / "elsewhere");
  fs::create_symlink(d / "prefix" / "bin" / "PelloraThumbnail", d / "elsewhere" / "thumbnailer");
  const std::string real = fs::canonical(d / "prefix" / "lib" / "pellora").string();
  plat::SetModuleFolderForTest("");
  struct Case {
    fs::path exe;
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {d / "prefix" / "bin" / "PelloraThumbnail", {real}},
      {d / "elsewhere" / "thumbnailer", {real}},  // not elsewhere/../lib/pellora
      {"", {}},                                   // unknown executable: nowhere, never the working folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe.string());
    const std::string exe = c.exe.string();
    plat::SetExecutablePathForTest([exe] { return exe; });
    EXPECT_EQ(plat::ModuleFolders(), c.folders);
  }
}

std::atomic<int> g_opens{0};

TEST(ModuleLoad, TwoThreadsAskingAtOnceLoadTheModuleOnce) {
  SeamGuard guard;
  testsupport::TempDir d;
  // A family of its own, so no earlier request of this process has loaded it.
  fs::copy_file(kBuiltFreeImage, d / "pellcore-twothreads.so");
  plat::SetModuleFolderForTest(d.path().string());
  plat::SetModuleOpenHookForTest([](const char*) {
    ++g_opens;
    // Holds the first loader inside the load, so the second thread asks meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  const plat::ModuleTableHead* got[2] = {nullptr, nullptr};
  std::thread a([&] { got[0] = plat::FindModuleTable("twothreads", "bmpico"); });
  std::thread b([&] { got[1] = plat::FindModuleTable("twothreads", "bmpico"); });
  a.join();
  b.join();
  EXPECT_EQ(g_opens.load(), 1);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_TRUE(plat::ModuleLoaded("twothreads"));
  // Later requests answer the first outcome without opening the file again.
  fs::remove(d / "pellcore-twothreads.so");
  EXPECT_EQ(plat::FindModuleTable("twothreads", "bmpico"), got[0]);
  EXPECT_EQ(g_opens.load(), 1);
}

TEST(ModuleLoad, TableOfAnotherNameOrLayoutIsRefused) {
  std::string error;
  EXPECT_EQ(plat::FindModuleTable("freeimage", "no-such-table", &error), nullptr);
  EXPECT_NE(error.find("gives no table \"no-such-table\""), std::string::npos) << error;
  struct Bigger {
    plat::ModuleTableHead head;
    char more[4096];
  };
  EXPECT_EQ(plat::ModuleTable<Bigger>("freeimage", "bmpico", &error), nullptr);
  EXPECT_NE(error.find("another layout"), std::string::npos) << error;
  // Family names are never paths.
  EXPECT_EQ(plat::FindModuleTable("../freeimage", "bmpico", &error), nullptr);
}

TEST(ModuleLoad, HostThatDoesNotExportTheEngineGetsNoTable) {
  const auto r = testsupport::Run(testsupport::Quote(NO_EXPORT_HOST));
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("does not export the engine"), std::string::npos) << r.output;
}

}  // namespace
