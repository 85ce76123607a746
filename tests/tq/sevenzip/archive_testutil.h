// Shared pieces of the archive-object tests: a fixture folder per suite, shell steps that
// must succeed, and opening through the backend.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/TestSupport.h"
#include "tq/sevenzip/sz_archive.h"

namespace testsz {

void Sh(const std::string& command);
tq_result OpenFile(const std::string& path, std::unique_ptr<tq::Archive>& out,
                   const std::string& password = "", const tq_callbacks* callbacks = nullptr,
                   tq_progress* progress = nullptr);
tq::SevenZipArchive& Sz(std::unique_ptr<tq::Archive>& archive);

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
