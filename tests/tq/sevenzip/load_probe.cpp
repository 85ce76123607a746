// Child program of the loading tests: binds the plug-in library from the candidates on its
// command line, once, and prints the record, so each case gets a process of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tq/core/platform.h"
#include "tq/sevenzip/sz_lib.h"

int main(int argc, char** argv) {
  std::vector<std::string> candidates(argv + 1, argv + argc);
  tq::platform::set_sevenzip_candidates_for_test(candidates);
  if (const char* codecs = std::getenv("FAKE7Z_CODECS"))
    tq::platform::set_sevenzip_codecs_folder_for_test(std::string(codecs));
  const tq::sz::Lib& l = tq::sz::lib();
  std::printf("loaded=%d\n", l.loaded ? 1 : 0);
  std::printf("error=%s\n", l.error.c_str());
  std::printf("version=%x\n", l.version);
  std::printf("strings=%s\n", l.sys_alloc_string_len == &tq::sz::my_alloc_len &&
                                      l.sys_free_string == &tq::sz::my_free &&
                                      l.sys_string_byte_len == &tq::sz::my_byte_len &&
                                      l.variant_clear == &tq::sz::my_var_clear
                                  ? "own"
                                  : "library");
  std::string formats;
  for (const tq::sz::FormatInfo& f : l.formats) {
    formats += std::to_string(f.index) + ":" + f.name + "[";
    for (size_t i = 0; i < f.exts.size(); ++i)
      formats += (i ? " " : "") + f.exts[i] + "/" + f.add_exts[i];
    formats += "]sig";
    for (const std::string& s : f.signatures) {
      formats += " ";
      for (unsigned char c : s) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        formats += hex;
      }
    }
    formats += ";";
  }
  std::printf("formats=%s\n", formats.c_str());
  std::printf("info=%s\n", tq::sevenzip_info().c_str());
  std::printf("codecs=%s\n", tq::sevenzip_codecs_info().c_str());
  // A later call never searches again, even when a loadable library is offered now.
  tq::platform::set_sevenzip_candidates_for_test(std::vector<std::string>{"/usr/lib/p7zip/7z.so"});
  const tq::sz::Lib& again = tq::sz::lib();
  std::printf("again=%s\n", &again == &l && again.loaded == l.loaded && again.error == l.error
                                ? "same"
                                : "different");
  return 0;
}
