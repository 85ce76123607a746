// A ZIP image in memory read through the archiver's C interface, with the calls and records
// of the archive facade, so the Ugoira reader can move onto the facade unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "arc/Archive.h"

struct tq_archive;

namespace pellcore {

class MemoryZip {
 public:
  MemoryZip() = default;
  ~MemoryZip();
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  // data stays alive and unchanged while open. Never asks for a password.
  pellarc::ArcResult OpenFromMemory(const uint8_t* data, size_t size, const wchar_t* password,
                                    pellarc::ExtractStats* stats);
  void Close();
  bool IsEncrypted() const;
  // File entries only: folders, macOS metadata items and names with a ".." segment are
  // not listed.
  size_t EntryCount() const { return entries_.size(); }
  const pellarc::EntryInfo& Entry(size_t position) const;
  pellarc::ArcResult Extract(unsigned index, pellarc::Buffer& out, pellarc::ExtractStats* stats);

 private:
  tq_archive* archive_ = nullptr;
  std::vector<pellarc::EntryInfo> entries_;
  bool encrypted_ = false;
  pellarc::EntryInfo empty_;
};

}  // namespace pellcore
