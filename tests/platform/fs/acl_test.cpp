/*
 * Checks the ACL calls against setfacl, getfacl and fstat on real files in a temporary folder. The
 * fixture creates a file with a mode and, if given, an ACL; a test then reads, writes or clears
 * the ACL through a descriptor or a path and looks at the result by another route. The calls
 * return 0 or an errno value directly, so errno itself is not consulted. Where the tools are
 * missing the tests are skipped.
 */
#include "platform/fs/Acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

using testsupport::Quote;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

class PlatAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTool("setfacl") || !testsupport::HaveTool("getfacl")) GTEST_SKIP() << "acl tools missing";
  }
  // The mode is set before the ACL because, once a file has a mask, chmod changes that mask
  // through the group bits.
  std::filesystem::path File(const std::string& name, mode_t mode, const char* acl = nullptr) {
    auto p = dir_ / name;
    WriteText(p, name);
    chmod(p.c_str(), mode);
    if (acl) {
      // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
      // returning void.
      EXPECT_EQ(testsupport::Run("setfacl -m " + Quote(acl) + " " + Quote(p.string())).exitCode, 0);
    }
    return p;
  }
  // Numeric ids (-n) let tests search for 65534 whatever its name is here, and -E leaves out the
  // effective-rights remarks.
  static std::string Facl(const std::filesystem::path& p) {
    return testsupport::Run("getfacl -c -n -E " + Quote(p.string())).output;
  }
  // A read-only descriptor is enough even for the WriteAcl and ClearAcl calls below.
  static int Open(const std::filesystem::path& p) { return open(p.c_str(), O_RDONLY); }
  TempDir dir_;
};

TEST_F(PlatAcl, PlainFileHasNoExtendedAcl) {
  int fd = Open(File("plain", 0644));
  EXPECT_TRUE(plat::AclSupported(fd));
  plat::Acl acl;
  ASSERT_EQ(plat::ReadAcl(fd, acl), 0);
  EXPECT_TRUE(acl.empty());
  EXPECT_EQ(acl.entryCount(), 0u);
  EXPECT_TRUE(plat::AclEqual(acl, plat::Acl()));
  close(fd);
}

TEST_F(PlatAcl, EqualityLooksAtTheExtendedEntries) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"u:65534:r", "u:65534:r", true},
      {"u:65534:r", "u:65534:rw", false},
      {"u:65534:r", "g:65534:r", false},
      {"u:65534:r,g:65534:w", "g:65534:w,u:65534:r", true},  // order does not matter
      {"u:65534:r", nullptr, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + (c.b ? c.b : "none"));
    int fa = Open(File("a" + std::to_string(i), 0640, c.a));
    int fb = Open(File("b" + std::to_string(i), 0640, c.b));
    ++i;
    plat::Acl a, b;
    ASSERT_EQ(plat::ReadAcl(fa, a), 0);
    ASSERT_EQ(plat::ReadAcl(fb, b), 0);
    // Two empty ACLs compare equal, so the equal cases mean something only if entries were really
    // read.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(plat::AclEqual(a, b), c.equal);
    EXPECT_EQ(plat::AclEqual(a.copy(), a), true);
    close(fa);
    close(fb);
  }
}

// Entries move across; the mode's bits of the destination stay in charge, so a mask the
// destination's mode does not allow is not granted.
TEST_F(PlatAcl, WriteKeepsTheDestinationsMode) {
  // The source's mask is rwx, but the destination's group bits are r--. The named entry keeps its
  // rwx in the text while the mask limits it to reading.
  int from = Open(File("from", 0775, "u:65534:rwx"));
  int to = Open(File("to", 0640));
  plat::Acl acl;
  ASSERT_EQ(plat::ReadAcl(from, acl), 0);
  ASSERT_EQ(plat::WriteAcl(to, acl), 0);
  std::string text = Facl(dir_ / "to");
  EXPECT_NE(text.find("user:65534:rwx"), std::string::npos) << text;
  EXPECT_NE(text.find("mask::r--"), std::string::npos) << text;
  struct stat st;
  fstat(to, &st);
  // With an ACL present the group digit of the mode shows the mask, so 0640 confirms r-- a second
  // way.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  close(from);
  close(to);
}

TEST_F(PlatAcl, ClearLeavesOnlyTheMode) {
  auto p = File("f", 0660, "g:65534:rw");
  int fd = Open(p);
  ASSERT_EQ(plat::ClearAcl(fd), 0);
  plat::Acl acl;
  ASSERT_EQ(plat::ReadAcl(fd, acl), 0);
  EXPECT_TRUE(acl.empty());
  EXPECT_EQ(Facl(p).find("group:65534"), std::string::npos);
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  close(fd);
}

TEST_F(PlatAcl, ByPathFollowsLinksOnlyWhenAsked) {
  auto p = File("f", 0640, "u:65534:r");
  auto link = dir_ / "link";
  std::filesystem::create_symlink(p, link);
  plat::Acl acl;
  ASSERT_EQ(plat::ReadAcl(link.c_str(), true, acl), 0);
  EXPECT_FALSE(acl.empty());
  // acl still holds the entry read through the link, so an empty result also shows that a read
  // replaces old contents.
  ASSERT_EQ(plat::ReadAcl(link.c_str(), false, acl), 0);
  EXPECT_TRUE(acl.empty()) << "a link carries no ACL";
  EXPECT_EQ(plat::ReadAcl((dir_ / "missing").c_str(), true, acl), ENOENT);
}

TEST_F(PlatAcl, PosixAclsNeverDeny) {
  // An entry without rights grants nothing, but it is not a deny rule.
  int fd = Open(File("f", 0640, "u:65534:---"));
  plat::Acl acl;
  ASSERT_EQ(plat::ReadAcl(fd, acl), 0);
  EXPECT_FALSE(plat::AclDeniesMetadataWrites(acl));
  close(fd);
}

}  // namespace
