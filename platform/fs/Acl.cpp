/*
 * Reads, compares and writes POSIX access ACLs through libacl. Extended picks the entries the mode
 * does not show, and emptiness, count and equality all rest on it. Both readers end in Keep, which
 * drops an ACL that says no more than the mode; WriteAcl fits a copy to the file's current mode
 * and leaves an empty ACL to ClearAcl. An Acl owns its libacl handle and frees it.
 */
#include "platform/fs/Acl.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace plat {
namespace {

acl_t H(const Acl& a) { return static_cast<acl_t>(a.handle()); }

// Reads errno, so it must run before another call can change it. A zero errno becomes EIO, so a
// failure is not reported as success.
int Err() {
  int e = errno;
  if (e == EOPNOTSUPP) return ENOTSUP;
  return e ? e : EIO;
}

struct Entry {
  acl_tag_t tag;
  unsigned id;
  unsigned perms;
  bool operator<(const Entry& o) const {
    return std::tie(tag, id, perms) < std::tie(o.tag, o.id, o.perms);
  }
  bool operator==(const Entry& o) const {
    return tag == o.tag && id == o.id && perms == o.perms;
  }
};

unsigned PermBits(acl_entry_t e) {
  acl_permset_t ps;
  if (acl_get_permset(e, &ps) != 0) return 0;
  unsigned bits = 0;
  if (acl_get_perm(ps, ACL_READ) == 1) bits |= 4;
  if (acl_get_perm(ps, ACL_WRITE) == 1) bits |= 2;
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) bits |= 1;
  return bits;
}

// The entries beyond the permission bits, sorted: named users and groups, the mask and,
// when there is a mask, the owning group's own entry (which the mode then no longer shows).
std::vector<Entry> Extended(acl_t acl) {
  std::vector<Entry> all, out;
  if (!acl) return out;
  bool hasMask = false;
  acl_entry_t e;
  for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1;
       r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t tag;
    if (acl_get_tag_type(e, &tag) != 0) continue;
    // Stays 0 for entries without a qualifier, so they compare by tag and permissions alone.
    unsigned id = 0;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      void* q = acl_get_qualifier(e);
      if (q) {
        id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
        acl_free(q);
      }
    }
    if (tag == ACL_MASK) hasMask = true;
    all.push_back({tag, id, PermBits(e)});
  }
  // A second pass, because the owning group's entry may come before the mask that decides whether
  // it counts.
  for (const Entry& x : all) {
    if (x.tag == ACL_USER || x.tag == ACL_GROUP || x.tag == ACL_MASK ||
        (x.tag == ACL_GROUP_OBJ && hasMask))
      out.push_back(x);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps an ACL only when it says more than the mode.
int Keep(acl_t acl, Acl& out) {
  if (!acl) return Err();
  // Keep takes over acl: it is freed here when the mode says it all, else out owns it.
  if (acl_equiv_mode(acl, nullptr) == 0) {
    acl_free(acl);
    return 0;
  }
  out = Acl(acl);
  return 0;
}

bool NoAclHere(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOENT || e == ENODATA; }

int SetPerms(acl_entry_t e, unsigned bits) {
  acl_permset_t ps;
  if (acl_get_permset(e, &ps) != 0) return Err();
  acl_clear_perms(ps);
  if (bits & 4) acl_add_perm(ps, ACL_READ);
  if (bits & 2) acl_add_perm(ps, ACL_WRITE);
  if (bits & 1) acl_add_perm(ps, ACL_EXECUTE);
  return acl_set_permset(e, ps) == 0 ? 0 : Err();
}

}  // namespace

Acl::~Acl() {
  if (handle_) acl_free(handle_);
}
Acl::Acl(Acl&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
Acl& Acl::operator=(Acl&& other) noexcept {
  if (this != &other) {
    if (handle_) acl_free(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool Acl::empty() const { return entryCount() == 0; }
size_t Acl::entryCount() const { return Extended(H(*this)).size(); }

Acl Acl::copy() const {
  if (!handle_) return Acl();
  return Acl(acl_dup(H(*this)));
}

bool AclSupported(int fd) {
  // Size 0 asks only for the length. A file without an ACL fails with ENODATA, which still shows
  // that the file system keeps them.
  if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENOTSUP && errno != EOPNOTSUPP;
}

int ReadAcl(int fd, Acl& out) {
  out = Acl();
  acl_t acl = acl_get_fd(fd);
  if (!acl) return NoAclHere(errno) ? 0 : Err();
  return Keep(acl, out);
}

int ReadAcl(const char* path, bool followLink, Acl& out) {
  out = Acl();
  // libacl reads only through links; a path descriptor pins the link itself when asked.
  int fd = open(path, O_PATH | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return Err();
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    int e = S_ISLNK(st.st_mode) ? 0 : Err();
    close(fd);
    return e;  // links carry no ACL
  }
  // An O_PATH descriptor cannot be read for attributes directly, but its /proc path leads to the
  // same file even if the name has since changed.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  acl_t acl = acl_get_file(proc.c_str(), ACL_TYPE_ACCESS);
  // Saved because close may change errno, and put back below for Err.
  int e = acl ? 0 : errno;
  close(fd);
  if (!acl) {
    errno = e;
    return NoAclHere(e) ? 0 : Err();
  }
  return Keep(acl, out);
}

int WriteAcl(int fd, const Acl& acl) {
  if (acl.empty()) return ClearAcl(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return Err();
  acl_t a = acl_dup(H(acl));
  if (!a) return Err();
  // Looked up first: with a mask, the mode's group bits belong to the mask and the owning group's
  // entry keeps its own permissions.
  bool hasMask = false;
  acl_entry_t e;
  for (int r = acl_get_entry(a, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(a, ACL_NEXT_ENTRY, &e))
    if (acl_tag_t t; acl_get_tag_type(e, &t) == 0 && t == ACL_MASK) hasMask = true;
  int err = 0;
  for (int r = acl_get_entry(a, ACL_FIRST_ENTRY, &e); r == 1 && !err;
       r = acl_get_entry(a, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t t;
    if (acl_get_tag_type(e, &t) != 0) continue;
    // For mode 0640 the owner gets 6, others 0 and the mask 4, so a named user with 6 can only
    // read.
    if (t == ACL_USER_OBJ) err = SetPerms(e, (st.st_mode >> 6) & 7);
    else if (t == ACL_OTHER) err = SetPerms(e, st.st_mode & 7);
    else if (t == ACL_MASK || (t == ACL_GROUP_OBJ && !hasMask)) err = SetPerms(e, (st.st_mode >> 3) & 7);
  }
  if (!err && acl_set_fd(fd, a) != 0) err = Err();
  acl_free(a);
  return err;
}

int ClearAcl(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Err();
  // Holds just the owner, group and other entries, so setting it replaces the extended ones and
  // leaves the permission bits as they were.
  acl_t a = acl_from_mode(st.st_mode);
  if (!a) return ENOMEM;
  int err = acl_set_fd(fd, a) == 0 ? 0 : Err();
  acl_free(a);
  return err;
}

bool AclEqual(const Acl& a, const Acl& b) { return Extended(H(a)) == Extended(H(b)); }

bool AclDeniesMetadataWrites(const Acl&) { return false; }

}  // namespace plat
