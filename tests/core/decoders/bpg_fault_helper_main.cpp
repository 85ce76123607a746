// A stand-in for the BPG decode helper that misbehaves in one way (BPG_FAULT, set by the
// build): it reads the real request, then crashes or leaves a reply the decoder must refuse.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "core/decoders/modules/bpg/BpgRequest.h"

int main() {
  namespace bd = pellcore::bpgdecode;
  char text[4097];
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(0, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (got += size_t(n)) == sizeof text) break;
  }
  bd::Request r;
  if (!bd::ParseRequest(text, got, r)) return 2;
  void* p = mmap(nullptr, size_t(r.replyBytes), PROT_READ | PROT_WRITE, MAP_SHARED, 4, 0);
  if (p == MAP_FAILED) return 2;
  bd::Reply reply;
  reply.magic = bd::kReplyMagic;
  reply.width = r.width;
  reply.height = r.height;
  reply.done = 1;
  switch (BPG_FAULT) {
    case 0: raise(SIGSEGV); break;
    case 1: reply.magic ^= 1; break;
    case 2: reply.width = r.width + 1; break;
    case 3: reply.done = 0; break;
    case 4: reply.conversionMs = -1; break;
  }
  bd::WriteReplyHeader(static_cast<uint8_t*>(p), reply);
  return 0;
}
