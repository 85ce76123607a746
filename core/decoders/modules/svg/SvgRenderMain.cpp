// pellcore-svg-render: draws the SVG markup on descriptor 3 into the reply file on descriptor
// 4, as the request on standard input says (SvgRequest.h), then exits 0; exit 1 when librsvg
// fails, 2 for a request or descriptors out of line. Started by the SVG decoder module only,
// under its memory, CPU and wall limits; what librsvg, pango and fontconfig print goes to
// standard error, which the decoder copies into its diagnostic log.
#include <malloc.h>
#include <unistd.h>

#include "core/decoders/modules/svg/SvgRequest.h"
#include "platform/modules/HelperRequest.h"

int main() {
  // One malloc arena: each extra one reserves 64 MiB of the address space the limit counts.
  mallopt(M_ARENA_MAX, 1);
  char text[4097];
  size_t got = 0;
  if (!plat::ReadHelperRequest(text, sizeof text, got)) return 2;
  pellcore::svgrender::Request r;
  if (!pellcore::svgrender::ParseRequest(text, got, r)) return 2;
  const uint8_t* markup = nullptr;
  uint8_t* reply = nullptr;
  if (!plat::MapHelperFiles(r.markupBytes, r.replyBytes, markup, reply)) return 2;
  const bool ok = pellcore::svgrender::Render(markup, size_t(r.markupBytes), r, reply);
  // Quick exit: nothing of librsvg's is worth releasing in a process that ends here.
  _exit(ok ? 0 : 1);
}
