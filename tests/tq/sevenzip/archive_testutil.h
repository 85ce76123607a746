// Shared pieces of the archive-object tests: a fixture folder per suite, shell steps that
// must succeed, and opening through the backend.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tq/sevenzip/sz_archive.h"

namespace testsz {

void Sh(const std::string& command);
// The output of a command that must succeed.
std::string Out(const std::string& command);
tq_result OpenFile(const std::string& path, std::unique_ptr<tq::Archive>& out,
                   const std::string& password = "", const tq_callbacks* callbacks = nullptr,
                   tq_progress* progress = nullptr);
tq::SevenZipArchive& Sz(std::unique_ptr<tq::Archive>& archive);
// The item paths of an open handle, sorted.
std::vector<std::string> Names(tq_archive* archive);

struct Problem {
  std::string path;
  int32_t kind = 0;
  std::string detail;
  int32_t flags = 0;
};
// How ExtractC extracts; the problems of the report go to `problems` when given.
struct CExtract {
  uint32_t threads = 0;
  const char* password = nullptr;
  const tq_callbacks* callbacks = nullptr;
  std::vector<Problem>* problems = nullptr;
};
// Opens the archive and extracts everything into dest through the C interface.
tq_result ExtractC(const std::string& archive, const std::string& dest, const CExtract& how = {});

// One folder for the suite, made after the real library was found.
class ArchiveSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static std::filesystem::path P(const std::string& name) { return dir->path() / name; }
  static std::string D() { return testsupport::Quote(dir->path().string()); }
  static testsupport::TempDir* dir;
};

}  // namespace testsz
