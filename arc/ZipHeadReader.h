// First bytes of entries of an on-disk ZIP, read straight from the file: the central
// directory is parsed once, then a stored head is read and a deflated one inflated only as
// far as asked.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "arc/Archive.h"

namespace pellarc::detail {

class ZipHeadReader {
 public:
  struct Impl;
  // Null when the file is not a ZIP this reader parses (or anything fails).
  static std::unique_ptr<ZipHeadReader> Create(const std::wstring& path);
  // The parse alone, over a file already open; false when it fails.
  static std::unique_ptr<ZipHeadReader> FromDescriptor(int fd);
  ~ZipHeadReader();

  // index is the central directory position; expectedSize and name are the listing's and
  // must agree with that record.
  ArcResult ExtractHead(unsigned index, uint64_t expectedSize, const std::wstring& name, uint64_t maxBytes,
                        Buffer& out);
  size_t RecordCount() const;
  // The uncompressed size a record claims (0 past the end).
  uint64_t RecordSize(unsigned index) const;

 private:
  explicit ZipHeadReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The hash the reader keeps of a name ('/' counted as '\\').
uint64_t ZipNameHash(const uint8_t* bytes, size_t n);

}  // namespace pellarc::detail
