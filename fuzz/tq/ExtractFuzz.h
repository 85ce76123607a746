// Extraction into one scratch folder per fuzz process, checked after every input: anything
// beside the destination means a name or a link escaped it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tq/tq.h"

namespace fuzztq {

// A private temporary folder, made once per process by the caller's static.
inline std::filesystem::path ScratchRoot(const char* name) {
  std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  return pattern;
}

// A fresh destination "d" below the root for one input; the check runs when it goes.
class ContainedExtraction {
 public:
  explicit ContainedExtraction(const std::filesystem::path& root) : root_(root), dest_(root / "d") {
    std::filesystem::create_directory(dest_);
  }
  ~ContainedExtraction() {
    for (const auto& e : std::filesystem::directory_iterator(root_))
      if (e.path() != dest_) abort();  // something landed outside the destination
    std::filesystem::remove_all(dest_);
  }
  ContainedExtraction(const ContainedExtraction&) = delete;
  ContainedExtraction& operator=(const ContainedExtraction&) = delete;

  void Extract(tq_archive* archive) const {
    tq_extract_options options;
    tq_extract_options_default(&options);
    const std::string d = dest_.string();
    options.destination = d.c_str();
    options.threads = 2;
    options.download_mark = 0;
    (void)tq_archive_extract(archive, &options, nullptr, 0, nullptr, nullptr, nullptr);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path dest_;
};

}  // namespace fuzztq
