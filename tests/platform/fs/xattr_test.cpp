/*
 * Checks the extended-attribute calls against the attr tools, the raw system call and each other.
 * The fixture holds one file and a read-only descriptor to it; tests write by one route and read
 * by another, using the descriptor or a path with a choice of following links. The calls return 0
 * or an errno value, except XattrSize, which returns the size or a negated errno. A fault set for
 * testing makes them fail without reaching the file and has to be cleared afterwards.
 */
#include "platform/fs/Xattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

using testsupport::Quote;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class PlatXattr : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "file";
    WriteText(file_, "content");
    // Read-only is enough: attributes are also set and removed through this descriptor.
    fd_ = open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // Cleared here too, because a test that stops at an ASSERT would otherwise leave the fault on
    // for the next one.
    plat::SetXattrFaultForTesting(0);
    close(fd_);
  }
  TempDir dir_;
  std::filesystem::path file_;
  int fd_ = -1;
};

// What setfattr writes, our calls read back, and the other way round.
TEST_F(PlatXattr, AgreesWithTheAttributeTools) {
  if (!testsupport::HaveTool("setfattr") || !testsupport::HaveTool("getfattr")) GTEST_SKIP() << "attr tools missing";
  ASSERT_EQ(testsupport::Run("setfattr -n user.xdg.origin.url -v https://example.com/a " + Quote(file_.string())).exitCode, 0);
  std::vector<uint8_t> v;
  ASSERT_EQ(plat::GetXattr(fd_, plat::kDownloadMarkXattr, v), 0);
  EXPECT_EQ(Text(v), "https://example.com/a");
  // The value is 21 characters long, so the size counts no terminating zero.
  EXPECT_EQ(plat::XattrSize(fd_, plat::kDownloadMarkXattr), 21);

  const std::string big(3000, 'z');
  ASSERT_EQ(plat::SetXattr(file_.c_str(), true, "user.big", big.data(), big.size()), 0);
  // --only-values prints the bare bytes without a name or newline, so the output can be compared
  // as it is.
  auto r = testsupport::Run("getfattr --absolute-names --only-values -n user.big " + Quote(file_.string()));
  EXPECT_EQ(r.output, big);

  std::vector<std::string> names;
  ASSERT_EQ(plat::ListXattrs(fd_, names), 0);
  // The system promises no order for the names, hence the sort before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"user.big", "user.xdg.origin.url"}));

  ASSERT_EQ(plat::RemoveXattr(fd_, "user.big"), 0);
  // A missing attribute is ENODATA for reading and removing, and the same code negated from
  // XattrSize, where a positive number would be a size.
  EXPECT_EQ(plat::GetXattr(file_.c_str(), true, "user.big", v), ENODATA);
  EXPECT_EQ(plat::XattrSize(fd_, "user.big"), -ENODATA);
  EXPECT_EQ(plat::RemoveXattr(fd_, "user.big"), ENODATA);
}

TEST_F(PlatXattr, EmptyValueAndNoAttributes) {
  // Both results start out filled, so the calls must replace old contents and not append to them.
  std::vector<std::string> names{"stale"};
  ASSERT_EQ(plat::ListXattrs(fd_, names), 0);
  EXPECT_TRUE(names.empty());
  // An attribute of length 0 exists: reading it succeeds with no bytes, where a missing one gives
  // ENODATA.
  ASSERT_EQ(plat::SetXattr(fd_, "user.empty", "", 0), 0);
  std::vector<uint8_t> v{1, 2};
  ASSERT_EQ(plat::GetXattr(fd_, "user.empty", v), 0);
  EXPECT_TRUE(v.empty());
}

// A path naming a link is the link itself unless asked to follow it.
TEST_F(PlatXattr, LinksAreFollowedOnlyWhenAsked) {
  auto link = dir_ / "link";
  std::filesystem::create_symlink(file_, link);
  ASSERT_EQ(plat::SetXattr(link.c_str(), true, "user.via", "1", 1), 0);
  std::vector<uint8_t> v;
  EXPECT_EQ(plat::GetXattr(fd_, "user.via", v), 0) << "written through the link onto the file";
  std::vector<std::string> names;
  EXPECT_EQ(plat::ListXattrs(link.c_str(), true, names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"user.via"});
  EXPECT_EQ(plat::ListXattrs(link.c_str(), false, names), 0);
  EXPECT_TRUE(names.empty());
  // Links cannot carry user attributes of their own.
  EXPECT_NE(plat::SetXattr(link.c_str(), false, "user.own", "1", 1), 0);
  // The file behind the link does have user.via, so ENODATA shows that the link itself was asked.
  EXPECT_EQ(plat::GetXattr(link.c_str(), false, "user.via", v), ENODATA);
}

// The copy carries user attributes but neither the ACL nor security labels.
TEST_F(PlatXattr, CopyCarriesContentAttributesOnly) {
  auto to = dir_ / "to";
  WriteText(to, "x");
  ASSERT_EQ(plat::SetXattr(fd_, plat::kDownloadMarkXattr, "u", 1), 0);
  ASSERT_EQ(plat::SetXattr(fd_, plat::kDownloadReferrerXattr, "r", 1), 0);
  // The ACL would be listed as system.posix_acl_access if it were copied. Without the tool the
  // test still covers the two user attributes.
  if (testsupport::HaveTool("setfacl")) {
    ASSERT_EQ(testsupport::Run("setfacl -m u:65534:r " + Quote(file_.string())).exitCode, 0);
  }
  int toFd = open(to.c_str(), O_RDONLY);
  ASSERT_EQ(plat::CopyXattrs(fd_, toFd), 0);
  std::vector<std::string> names;
  ASSERT_EQ(plat::ListXattrs(toFd, names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"user.xdg.origin.url", "user.xdg.referrer.url"}));
  close(toFd);
}

// The two answers are not opposites: trusted.overlay.opaque is a system name and still travels.
// The prefix has to match with its dot, so users.x is not a user attribute, while a bare "user."
// counts as one.
TEST(PlatXattrNames, SystemAndTravellingNames) {
  struct Case {
    const char* name;
    bool system;
    bool travels;
  };
  const Case cases[] = {
      {"user.xdg.origin.url", false, true},   {"user.", false, true},
      {"trusted.overlay.opaque", true, true}, {"security.selinux", true, false},
      {"security.capability", true, false},   {"system.posix_acl_access", true, false},
      {"system.posix_acl_default", true, false}, {"users.x", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::IsSystemXattrName(c.name), c.system) << c.name;
    EXPECT_EQ(plat::XattrTravelsWithContent(c.name), c.travels) << c.name;
  }
}

TEST_F(PlatXattr, FaultSeamAnswersWithoutTouchingTheFile) {
  // Written before the fault is set, so the failing removal below has something it could have
  // removed.
  ASSERT_EQ(plat::SetXattr(fd_, "user.keep", "k", 1), 0);
  plat::SetXattrFaultForTesting(ENOTSUP);
  std::vector<std::string> names;
  std::vector<uint8_t> v;
  EXPECT_EQ(plat::ListXattrs(fd_, names), ENOTSUP);
  EXPECT_EQ(plat::GetXattr(fd_, "user.keep", v), ENOTSUP);
  EXPECT_EQ(plat::SetXattr(fd_, "user.new", "n", 1), ENOTSUP);
  EXPECT_EQ(plat::RemoveXattr(file_.c_str(), true, "user.keep"), ENOTSUP);
  EXPECT_EQ(plat::XattrSize(fd_, "user.keep"), -ENOTSUP);
  plat::SetXattrFaultForTesting(0);
  char buf[8];
  // The raw call goes round the library: user.keep still has its one byte after the refused
  // removal, and user.new was never written.
  EXPECT_EQ(fgetxattr(fd_, "user.keep", buf, sizeof buf), 1);
  EXPECT_LT(fgetxattr(fd_, "user.new", buf, sizeof buf), 0);
}

}  // namespace
