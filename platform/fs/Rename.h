// Renames that the plain rename() cannot do: without replacing the target, and
// exchanging two names atomically.
#pragma once

namespace plat {

// Fails with EEXIST when `to` exists (both files stay). -1 with errno; EINVAL or
// ENOTSUP mean the file system cannot rename exclusively.
int RenameNoReplace(const char* from, const char* to);
// The same between names relative to two folder descriptors.
int RenameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to);
// Swaps the two names atomically. -1 with errno; EINVAL or ENOTSUP mean unsupported.
int RenameExchange(const char* from, const char* to);

// Test seam: while set, these calls answer -1 with this errno without touching any file
// (0 restores the real calls).
void SetRenameFailureForTest(int err);

}  // namespace plat
