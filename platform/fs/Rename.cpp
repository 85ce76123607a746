/*
 * Wraps renameat2 for exclusive and exchanging renames. The public calls differ just in their
 * folder descriptors and flag, and all pass through Rename2, where a forced failure is answered
 * before the kernel is asked.
 */
#include "platform/fs/Rename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <atomic>

namespace plat {
namespace {

std::atomic<int> g_forcedFailure{0};

int Rename2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (int err = g_forcedFailure.load()) {
    errno = err;
    return -1;
  }
  return renameat2(fromDir, from, toDir, to, flags) == 0 ? 0 : -1;
}

}  // namespace

int RenameNoReplace(const char* from, const char* to) {
  // AT_FDCWD makes relative names count from the current working directory.
  return Rename2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int RenameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to) {
  return Rename2(fromDir, from, toDir, to, RENAME_NOREPLACE);
}

int RenameExchange(const char* from, const char* to) {
  return Rename2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
}

void SetRenameFailureForTest(int err) { g_forcedFailure.store(err); }

}  // namespace plat
