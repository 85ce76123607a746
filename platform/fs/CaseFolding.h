// Whether a folder's file system takes names that differ only in case for one name.
#pragma once
#include <functional>
#include <string>

namespace plat {

// True on FAT, exFAT and NTFS, and on ext4 or f2fs for a folder that carries the casefold
// flag (chattr +F); false elsewhere, and when the folder cannot be examined. Answers are
// remembered per folder for the life of the process.
bool FolderFoldsCase(const std::string& folder);

// Test seam: while set, the casefold flag of an ext4 or f2fs folder is read from this function
// (the file system's type comes from FileSystemTypeOfPath, which has a seam of its own).
// Setting or clearing it forgets the remembered answers. Empty restores the host.
using CasefoldFlagProbe = std::function<bool(const std::string& folder)>;
void SetCasefoldFlagProbeForTest(CasefoldFlagProbe probe);

// Forgets the remembered answers (the types seam changed, or a file system was mounted).
void ForgetCaseFoldingAnswers();

}  // namespace plat
