// The ZIP head reader: its parse of a file's tail and central directory, then heads of the
// entries the archiver lists for the same file. A head never exceeds what was asked or what
// the entry claims.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "arc/Archive.h"
#include "arc/ZipHeadReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 22) return -1;
  const int fd = memfd_create("zip-head", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  // The parse alone, on a descriptor of its own.
  if (auto reader = pellarc::detail::ZipHeadReader::FromDescriptor(dup(fd))) {
    for (unsigned i = 0; i < reader->RecordCount() && i < 16; ++i) {
      pellarc::Buffer out;
      const uint64_t claimed = reader->RecordSize(i);
      if (reader->ExtractHead(i, claimed, L"", 512, out) == pellarc::ArcResult::Ok &&
          (out.size == 0 || out.size > 512 || out.size > claimed))
        __builtin_trap();
    }
  }
  // Through a handle, with the names and sizes of the listing.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  pellarc::Archive archive;
  if (archive.Open(std::wstring(name.begin(), name.end()), nullptr, nullptr, false) == pellarc::ArcResult::Ok) {
    for (size_t i = 0; i < archive.EntryCount() && i < 16; ++i) {
      const pellarc::EntryInfo& e = archive.Entry(i);
      const size_t want = 1 + (i % 3) * 700;
      pellarc::Buffer out;
      if (archive.ExtractHead(e.index, want, out) == pellarc::ArcResult::Ok &&
          (out.size == 0 || out.size > want || out.size > e.size))
        __builtin_trap();
    }
  }
  close(fd);
  return 0;
}
