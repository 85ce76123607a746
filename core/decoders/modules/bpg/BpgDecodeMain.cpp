// pellcore-bpg-decode: decodes the HEVC streams on descriptor 3 into the reply file on
// descriptor 4, as the request on standard input says (BpgRequest.h), then exits 0; exit 1
// when libde265 refuses or fails, 2 for a request or descriptors out of line. Started by the
// BPG decoder module only, under its memory, CPU and wall limits.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/decoders/modules/bpg/BpgRequest.h"
#include "platform/modules/HelperRequest.h"

int main() {
  // One malloc arena: each extra one reserves 64 MiB of the address space the limit counts.
  mallopt(M_ARENA_MAX, 1);
  char text[4097];
  size_t got = 0;
  if (!plat::ReadHelperRequest(text, sizeof text, got)) return 2;
  pellcore::bpgdecode::Request r;
  if (!pellcore::bpgdecode::ParseRequest(text, got, r)) return 2;
  struct stat in, out;
  if (fstat(3, &in) != 0 || fstat(4, &out) != 0 || uint64_t(in.st_size) != r.InputBytes() ||
      uint64_t(out.st_size) != r.replyBytes)
    return 2;
  void* streams = mmap(nullptr, size_t(r.InputBytes()), PROT_READ, MAP_PRIVATE, 3, 0);
  void* reply = mmap(nullptr, size_t(r.replyBytes), PROT_READ | PROT_WRITE, MAP_SHARED, 4, 0);
  if (streams == MAP_FAILED || reply == MAP_FAILED) return 2;
  const bool ok = pellcore::bpgdecode::Decode(static_cast<const uint8_t*>(streams), size_t(r.InputBytes()), r,
                                              static_cast<uint8_t*>(reply));
  // Quick exit: nothing of libde265's is worth releasing in a process that ends here.
  _exit(ok ? 0 : 1);
}
