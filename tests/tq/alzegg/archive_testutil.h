// What the ALZ and EGG reader tests share: text content, the archive handle and report seen
// through the C interface, a password prompt, extraction and the tree it leaves.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tq/tq.h"

namespace archtest {

// Compressible lines of letters, the same for the same seed.
std::vector<uint8_t> Text(size_t n, uint32_t seed);

struct Handle {
  tq_archive* a = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { tq_archive_close(a); }
};

struct Report {
  tq_report* r = tq_report_new();
  Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report() { tq_report_free(r); }
  // (kind, "path: detail"), sorted.
  std::vector<std::pair<int32_t, std::string>> entries() const;
};

// Answers the password callback from the list, in turn; counts the questions.
struct Prompt {
  std::vector<std::string> answers;
  int asked = 0;
  tq_callbacks callbacks{this, &Answer, nullptr};
  static bool Answer(void* user, const char*, const char*, int32_t, char* buffer, uint64_t cap, bool*);
};

tq_result Extract(tq_archive* a, const std::filesystem::path& dest, tq_report* report,
                  const char* password = nullptr, const tq_callbacks* callbacks = nullptr,
                  tq_progress* progress = nullptr, uint32_t threads = 0);

// Every path below the folder: "<dir>" for folders, "-> target" for links, else the content.
std::map<std::string, std::string> Tree(const std::filesystem::path& root);

}  // namespace archtest
