// The shared library as a host loads it: only tq_ functions are visible, and they work
// through the plain C interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/TestSupport.h"
#include "tq/tq.h"

namespace {

// Checks the built shared object from the outside, once by listing its dynamic symbols with nm and
// once by loading it and calling it through function pointers. Both tests take the path from one
// helper and skip when no file is there. The second test looks its entry points up by name with
// dlsym, so it runs the code in the loaded library.
std::filesystem::path Library() { return testsupport::BinaryDir() / "lib" / "pellora" / "libtq.so"; }

TEST(Library, ExportsOnlyTheCInterface) {
  if (!std::filesystem::exists(Library())) GTEST_SKIP() << "libtq not built";
  auto r = testsupport::Run("nm -D --defined-only " + testsupport::Quote(Library().string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  size_t exported = 0;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // The name is what follows the last space, as in "0000000000001139 T tq_report_new". On a line
    // without a space find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // line.
    std::string name = line.substr(line.find_last_of(' ') + 1);
    EXPECT_EQ(name.rfind("tq_", 0), 0u) << name;
    ++exported;
  }
  // An empty listing would pass the loop without checking anything.
  EXPECT_GT(exported, 10u);
}

TEST(Library, ProgressAndReportThroughTheLoadedLibrary) {
  if (!std::filesystem::exists(Library())) GTEST_SKIP() << "libtq not built";
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call.
  void* lib = dlopen(Library().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto progress_new = reinterpret_cast<tq_progress* (*)()>(dlsym(lib, "tq_progress_new"));
  auto progress_get =
      reinterpret_cast<void (*)(const tq_progress*, tq_progress_info*)>(dlsym(lib, "tq_progress_get"));
  auto progress_cancel = reinterpret_cast<void (*)(tq_progress*)>(dlsym(lib, "tq_progress_cancel"));
  auto progress_free = reinterpret_cast<void (*)(tq_progress*)>(dlsym(lib, "tq_progress_free"));
  auto report_new = reinterpret_cast<tq_report* (*)()>(dlsym(lib, "tq_report_new"));
  auto report_count = reinterpret_cast<uint64_t (*)(const tq_report*)>(dlsym(lib, "tq_report_count"));
  auto report_free = reinterpret_cast<void (*)(tq_report*)>(dlsym(lib, "tq_report_free"));
  ASSERT_TRUE(progress_new && progress_get && progress_cancel && progress_free && report_new &&
              report_count && report_free);
  tq_progress* p = progress_new();
  progress_cancel(p);
  tq_progress_info info{};
  progress_get(p, &info);
  EXPECT_EQ(info.cancelled, 1);
  progress_free(p);
  tq_report* r = report_new();
  EXPECT_EQ(report_count(r), 0u);
  report_free(r);
  EXPECT_EQ(dlsym(lib, "_ZN2tq6to_nfcERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"), nullptr)
      << "internals stay hidden";
  // Unloading comes last, because the free functions called above live in the library.
  dlclose(lib);
}

}  // namespace
