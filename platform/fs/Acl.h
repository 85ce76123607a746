// Access control lists of files, as far as they go beyond the permission bits.
// An `Acl` holds the extended entries of a file's POSIX access ACL (named users and
// groups, the mask and the owning group's entry under it); a file whose ACL says no more
// than its mode has none. Calls answer 0 or an errno value.
#pragma once
#include <cstddef>

namespace plat {

class Acl {
 public:
  Acl() = default;
  ~Acl();
  Acl(Acl&& other) noexcept;
  Acl& operator=(Acl&& other) noexcept;
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;

  // No ACL at all, or one without extended entries.
  bool empty() const;
  // Number of extended entries (0 when empty).
  size_t entryCount() const;
  Acl copy() const;

  void* handle() const { return handle_; }
  explicit Acl(void* handle) : handle_(handle) {}

 private:
  void* handle_ = nullptr;
};

// Whether the file system holding the descriptor keeps ACLs.
bool AclSupported(int fd);

// Reads the extended ACL; a file system without ACLs, or a file without extended entries,
// gives an empty `out` and 0.
int ReadAcl(int fd, Acl& out);
// The same by path; a symbolic link is followed only when followLink is set.
int ReadAcl(const char* path, bool followLink, Acl& out);

// Gives the file the extended entries of `acl`. The owner and other permission bits stay
// as the mode has them, and so does the group class (the mask takes the mode's group
// bits), so a permission the mode withholds is not granted back through the ACL.
int WriteAcl(int fd, const Acl& acl);
// Removes every extended entry; ENOMEM when no plain ACL can be made.
int ClearAcl(int fd);

// Two ACLs are equal when their extended entries are (in any order); an empty ACL equals
// none.
bool AclEqual(const Acl& a, const Acl& b);

// Whether an entry denies changing the file's attributes, extended attributes, ACL or
// owner. POSIX ACLs only grant, so this is never the case; the question stays so that
// callers keep one road for every kind of ACL.
bool AclDeniesMetadataWrites(const Acl& acl);

}  // namespace plat
