// pellcore-bpg-decode: decodes the HEVC streams on descriptor 3 into the reply file on
// descriptor 4, as the request on standard input says (BpgRequest.h), then exits 0; exit 1
// when libde265 refuses or fails, 2 for a request or descriptors out of line. Started by the
// BPG decoder module only, under its memory, CPU and wall limits.
#include <malloc.h>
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
  const uint8_t* streams = nullptr;
  uint8_t* reply = nullptr;
  if (!plat::MapHelperFiles(r.InputBytes(), r.replyBytes, streams, reply)) return 2;
  const bool ok = pellcore::bpgdecode::Decode(streams, size_t(r.InputBytes()), r, reply);
  // Quick exit: nothing of libde265's is worth releasing in a process that ends here.
  _exit(ok ? 0 : 1);
}
