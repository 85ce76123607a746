// The process entry of an extension executable: the bundle's facts, then the host.
#include <malloc.h>

#include "platform/quicklook/ExtensionMain.h"

int main(int argc, char** argv) {
  // Each process renders one file on a worker thread. A heap of that thread's own grows a
  // page at a time, one mprotect call each (thousands for a detailed vector drawing); the
  // main heap, shared with it, grows in large steps.
  mallopt(M_ARENA_MAX, 1);
  plat::SetMainBundle({PELLQL_IDENTIFIER, PELLORA_PRINCIPAL_CLASS});
  return plat::NSExtensionMain(argc, argv);
}
