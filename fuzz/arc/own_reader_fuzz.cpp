// The facade's own ALZ reader with its safety walk, or (PELLFUZZ_EGG) its own EGG reader, on
// a file: open, list, extract every entry. Extracted bytes never exceed what was listed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "arc/ArchiveBackend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if PELLFUZZ_EGG
  if (size < 4 || std::memcmp(data, "EGGA", 4) != 0) return -1;
  pellarc::detail::EggBackend reader;
#else
  if (size < 4 || pellarc::detail::AlzBackend::ClassifyHead(data) == 0) return -1;
  pellarc::detail::AlzBackend reader;
#endif
  const int fd = memfd_create("own-reader", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const std::wstring path(name.begin(), name.end());
#if !PELLFUZZ_EGG
  (void)pellarc::detail::AlzBackend::PreflightSafe(path);
#endif
  if (reader.Open(path, nullptr, nullptr) == pellarc::ArcResult::Ok) {
    for (size_t i = 0; i < reader.EntryCount() && i < 64; ++i) {
      const pellarc::EntryInfo& e = reader.Entry(i);
      if (e.index != i || e.encrypted) __builtin_trap();
      pellarc::Buffer out;
      if (reader.Extract(e.index, out, nullptr) == pellarc::ArcResult::Ok &&
          (out.size == 0 || out.size > e.packedSize * 2000 || out.size > size * 2000))
        __builtin_trap();
    }
  }
  close(fd);
  return 0;
}
