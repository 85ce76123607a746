// Replacing a file without ever rewriting it in place: the new content is written to a
// replacement file in the same folder, which is then moved over the target in one step,
// carrying the target's side information across (see SideInfo.h).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace pellcore {

// Replaces target with replacement (a fully written regular file in the target's folder;
// gone under its own name on success). modTime is in 100-ns units since 1601-01-01, 0 to
// keep the replacement's own. False with the reason in errno.
bool ReplaceFileAtomic(const std::wstring& replacement, const std::wstring& target, uint64_t modTime);

// Where this thread's last replacement left the old file when it could not be put back;
// empty otherwise.
std::string LastReplaceKeptAsideMac();

// Renames without replacing: 0 or an error number (EEXIST when `to` exists).
int RenameExcl(const char* from, const char* to);
// Moves `from` over `to`. On a file system whose rename is not a dependable replacement
// an existing target is first moved aside, and put back when the move fails.
int RenameOver(const char* from, const char* to, const char* fsType, bool targetExists);
// The replacement without side information (mode and hidden flag only).
bool ReplaceLegacyMac(const char* replacement, const char* target);

// File systems whose rename replaces an existing file atomically.
bool RenameReplacesAtomically(const char* fsType);

// Test seam: the hook runs before each rename of a move; a non-zero answer is taken as
// that rename's error without renaming. An empty hook restores the plain calls.
enum class ReplaceRename { Aside, Move, Restore };
using ReplaceRenameHook = std::function<int(ReplaceRename step, const char* from, const char* to)>;
void SetReplaceRenameHookForTest(ReplaceRenameHook hook);

}  // namespace pellcore
