// pellcore-jxr-copy: decodes the JPEG XR file on descriptor 3 into the shared buffer on
// descriptor 4 (the request's Bytes() long, and one byte more that is set to 1 on success), as
// the request on standard input says, then exits 0; any failure exits non-zero. Started by
// the JPEG XR decoder module only, under its CPU limit.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/decoders/modules/jxr/JxrCopy.h"
#include "platform/modules/HelperRequest.h"

// The launcher sets this process's limits while it starts, core files off among them. The
// AddressSanitizer runtime of the test and fuzz builds turns core files off itself on start, a
// read of the limit and then a write: when the launcher's lower hard limit lands between the
// two, the write would raise it again, is refused, and the runtime ends the copy before it
// begins. The launcher's limit is enough, so the runtime leaves it alone.
#if defined(__SANITIZE_ADDRESS__)
#define PELLORA_JXR_COPY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLORA_JXR_COPY_ASAN 1
#endif
#endif
#ifdef PELLORA_JXR_COPY_ASAN
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "disable_coredump=0"; }
#endif

int main() {
  char text[4097];
  size_t got = 0;
  if (!plat::ReadHelperRequest(text, sizeof text, got)) return 2;
  text[got] = '\0';
  pellcore::macjxr::CopyRequest r;
  if (!pellcore::macjxr::ParseCopyRequest(text, r)) return 2;
  struct stat in, out;
  if (fstat(3, &in) != 0 || fstat(4, &out) != 0 || in.st_size < 8 || uint64_t(out.st_size) != r.Bytes() + 1) return 2;
  void* data = mmap(nullptr, size_t(in.st_size), PROT_READ, MAP_PRIVATE, 3, 0);
  void* pixels = mmap(nullptr, r.Bytes() + 1, PROT_READ | PROT_WRITE, MAP_SHARED, 4, 0);
  if (data == MAP_FAILED || pixels == MAP_FAILED) return 2;
  const bool ok = pellcore::macjxr::CopyDecoded(static_cast<const uint8_t*>(data), size_t(in.st_size), r,
                                                static_cast<uint8_t*>(pixels));
  if (!ok) _exit(1);
  static_cast<uint8_t*>(pixels)[r.Bytes()] = 1;
  // Quick exit: nothing of jxrlib's is worth releasing in a process that ends here.
  _exit(0);
}
