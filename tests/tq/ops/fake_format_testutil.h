// A small stand-in archive format for driving the extraction sink: it hands items to the
// sink the way every real format does (folders, links, files with their data and problems).
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tq/ops/extract_sink.h"

namespace tq {

// Reaches the sink's private path primitives, for the tests of their own rules.
class ExtractSinkTestPeer {
 public:
  // ensure_dir, answering whether the folder was reached through a link.
  static int32_t EnsureDir(ExtractSink& sink, const std::string& relative, bool* through);
  // free_name and put_in_place for full paths below the destination.
  static std::string FreeName(ExtractSink& sink, const std::string& wanted, int32_t& number);
  static int32_t PutInPlace(ExtractSink& sink, const std::string& from, const std::string& to,
                            bool keep_old);
  static int Descriptor(const OutFile& out) { return out.fd; }

 private:
  // The held folder of a full path below the destination.
  static DirRef FolderOf(ExtractSink& sink, const std::string& path);
};

}  // namespace tq

namespace sinktest {

struct FakeItem {
  std::string name;
  std::string data;
  bool dir = false;
  bool link = false;
  std::string target;  // for links
  uint32_t mode = 0;
  int64_t mtime = tq::kNoTime;
  int32_t problem = 0;  // the format's verdict on the item's data
  std::string detail;
  uint64_t hole = 0;  // zero bytes skipped after the data
  int32_t index = -1;
  bool shared = false;
  uint64_t declared_size = UINT64_MAX;  // size the format announces; default: data + hole
};

FakeItem File(const std::string& name, const std::string& data, uint32_t mode = 0,
              int64_t mtime = tq::kNoTime);
FakeItem Dir(const std::string& name, uint32_t mode = 0, int64_t mtime = tq::kNoTime);
FakeItem Link(const std::string& name, const std::string& target);

tq::SinkItem ToSinkItem(const FakeItem& item);

// One extraction: its context, its sink, and the format feeding it.
class Extraction {
 public:
  explicit Extraction(const tq::SinkConfig& config, const tq_callbacks* callbacks = nullptr);
  // Hands every item to the sink, on `threads` workers sharing one index; returns what
  // begin_file answered per item (-1 for folders and links).
  std::vector<int32_t> Feed(const std::vector<FakeItem>& items, int threads = 1);
  int32_t Finish() { return sink->finish(); }

  // Report entries of this path (and kind, when not 0).
  std::vector<tq_report::Entry> Entries(const std::string& path, int32_t kind = 0) const;
  bool Has(const std::string& path, int32_t kind, const std::string& detail) const;
  std::string Dump() const;  // every entry, for failure messages

  tq::OpEnv env;
  std::unique_ptr<tq::ExtractSink> sink;
};

tq::SinkConfig DiskConfig(const std::filesystem::path& destination);

// Entries below the folder (not followed through links) whose resolved location lies
// outside it; links are resolved as far as they exist, the rest lexically.
std::vector<std::string> Escapes(const std::filesystem::path& folder);
// Every entry below the folder, relative, sorted.
std::vector<std::string> Listing(const std::filesystem::path& folder);
uint32_t ModeOf(const std::filesystem::path& p);  // permission bits incl. setuid/setgid/sticky
std::string Text(const std::filesystem::path& p);

}  // namespace sinktest
