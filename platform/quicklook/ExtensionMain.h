// The extension host: what macOS does around a Quick Look extension, as one command. It
// reads the command line, instantiates the principal class the bundle names, sends it one
// request, waits for the single completion and writes what Quick Look would show.
//   preview:   PROGRAM INPUT OUTPUT.tiff
//   thumbnail: PROGRAM [-s SIZE] [--min SIZE] [--scale S] INPUT OUTPUT.png
// INPUT is a path or a file:// URI. Exit status 0 on success, the error's code on failure
// ("DOMAIN error CODE: DESCRIPTION" on standard error), 64 for bad usage, 73 when the
// output cannot be written.
#pragma once
#include <string>

namespace plat {

struct ExtensionBundle {
  std::string identifier;      // reverse-DNS; the domain of the host's own errors
  std::string principalClass;  // registered with RegisterPrincipalClass
};
void SetMainBundle(const ExtensionBundle& bundle);

int NSExtensionMain(int argc, char** argv);

namespace quicklook {
inline constexpr int kExitUsage = 64;
inline constexpr int kExitCannotWrite = 73;
// The box of a preview the system draws itself.
inline constexpr unsigned kSystemPreviewBox = 4096;
}  // namespace quicklook

}  // namespace plat
