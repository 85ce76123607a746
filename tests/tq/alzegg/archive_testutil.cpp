/*
 * Drives the archive library through its C interface and turns what comes back into plain values,
 * so that one comparison can cover a whole report or a whole folder. A test opens a handle, passes
 * it to Extract with a report, then holds the report's entries and the Tree of the destination
 * against what it expects. The prompt's counter is the state that carries over from one password
 * question to the next.
 */
#include "archive_testutil.h"

#include <algorithm>
#include <cstdio>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace archtest {

std::vector<uint8_t> Text(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    // The low bits of such a generator repeat after a short period, so the letter is taken from
    // bit 16 upwards.
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>("abcdefgh ijklmnop\n"[(x >> 16) % 18]);
  }
  return b;
}

std::vector<std::pair<int32_t, std::string>> Report::entries() const {
  std::vector<std::pair<int32_t, std::string>> out;
  for (uint64_t i = 0; i < tq_report_count(r); ++i) {
    const char* path = nullptr;
    const char* detail = nullptr;
    int32_t kind = 0;
    tq_report_get(r, i, &path, &kind, &detail);
    out.emplace_back(kind, std::string(path) + ": " + detail);
  }
  // Sorted by kind, then by text, so the order in which problems were reported does not matter.
  std::sort(out.begin(), out.end());
  return out;
}

bool Prompt::Answer(void* user, const char*, const char*, int32_t, char* buffer, uint64_t cap, bool*) {
  auto* p = static_cast<Prompt*>(user);
  // When the answers run out the question is declined and `asked` stays at the list's size.
  if (p->asked >= static_cast<int>(p->answers.size())) return false;
  std::snprintf(buffer, cap, "%s", p->answers[static_cast<size_t>(p->asked++)].c_str());
  return true;
}

tq_result Extract(tq_archive* a, const fs::path& dest, tq_report* report, const char* password,
                  const tq_callbacks* callbacks, tq_progress* progress, uint32_t threads) {
  tq_extract_options o;
  tq_extract_options_default(&o);
  // The options hold a bare pointer, so this string has to outlive the extract call.
  const std::string d = dest.string();
  o.destination = d.c_str();
  o.download_mark = 0;
  o.password = password;
  o.threads = threads;
  return tq_archive_extract(a, &o, nullptr, 0, callbacks, progress, report);
}

std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& p : fs::recursive_directory_iterator(root)) {
    const std::string rel = p.path().lexically_relative(root).string();  // links not followed
    // Links are tested first: is_directory follows a link and would list one to a folder as
    // "<dir>".
    if (p.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(p.path()).string();
    } else if (p.is_directory()) {
      out[rel] = "<dir>";
    } else {
      const std::vector<uint8_t> b = testsupport::ReadBytes(p.path());
      out[rel] = std::string(b.begin(), b.end());
    }
  }
  return out;
}

}  // namespace archtest
