// The process entry of an extension executable: the bundle's facts, then the host.
#include "platform/quicklook/ExtensionMain.h"

int main(int argc, char** argv) {
  plat::SetMainBundle({PELLQL_IDENTIFIER, PELLORA_PRINCIPAL_CLASS});
  return plat::NSExtensionMain(argc, argv);
}
