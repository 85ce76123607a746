// A picture file opened by path is mapped; the mapping is given back exactly once, also when
// the owner of the mapping cannot be made.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/imageio/ImageSource.h"
#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"

namespace {
// Unmappings of this length, counted by the program's munmap below.
size_t g_watchLength = 0;
int g_unmapped = 0;
}  // namespace

extern "C" int munmap(void* address, size_t length) {
  if (g_watchLength && length == g_watchLength) ++g_unmapped;
  return static_cast<int>(::syscall(SYS_munmap, address, length));
}

namespace {

TEST(SourceMapping, AMappingWithoutItsOwnerIsUnmappedOnce) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "pic.png").string();
  ASSERT_EQ(testsupport::Run("convert -size 7x5 xc:red " + testsupport::Quote(path)).exitCode, 0);
  std::error_code ec;
  g_watchLength = size_t(std::filesystem::file_size(path, ec));  // no other mapping here has it
  ASSERT_GT(g_watchLength, 0u);
  g_unmapped = 0;
  testsupport::RefuseSmallNew(1);
  const auto refused = plat::ImageSource::CreateWithPath(path);
  const int refusalsLeft = testsupport::SmallNewRefusalsLeft();
  testsupport::RefuseSmallNew(0);
  EXPECT_EQ(refusalsLeft, 0) << "the owner was asked for";
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(g_unmapped, 1);
  // Made as usual, the source holds the mapping until it goes.
  g_unmapped = 0;
  auto source = plat::ImageSource::CreateWithPath(path);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(g_unmapped, 0);
  source.reset();
  EXPECT_EQ(g_unmapped, 1);
  g_watchLength = 0;
}

}  // namespace
