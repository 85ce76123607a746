/*
 * Feeds made-up items to an extraction sink and lets tests inspect what came of it. The builders
 * fill a FakeItem, Feed turns each into a SinkItem and passes it to the sink as a folder, a link
 * or a file written in pieces, and finishing the sink is a separate call made afterwards. The
 * report in the extraction's env is shared with the workers, so it is read under its lock. Other
 * helpers examine the resulting tree on disk, and the peer class calls the sink's path primitives
 * directly.
 */
#include "tests/tq/ops/fake_format_testutil.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace tq {

int32_t ExtractSinkTestPeer::EnsureDir(ExtractSink& sink, const std::string& relative,
                                       bool* through) {
  DirRef held;
  const int32_t r = sink.ensure_dir(relative, held);
  // Without a held folder the answer is false, so a failure has to be read from the return value.
  if (through) *through = held && held->through_link;
  return r;
}

DirRef ExtractSinkTestPeer::FolderOf(ExtractSink& sink, const std::string& path) {
  // The path must begin with the destination and a slash: with destination /tmp/d, the path
  // /tmp/d/a/b.txt leaves a/b.txt.
  const std::string relative = path.substr(sink.destination().size() + 1);
  DirRef held;
  // The result code is dropped; callers recognise failure by an empty reference.
  sink.ensure_dir(dir_name(relative), held);
  return held;
}

std::string ExtractSinkTestPeer::FreeName(ExtractSink& sink, const std::string& wanted,
                                          int32_t& number) {
  DirRef held = FolderOf(sink, wanted);
  return held ? sink.free_name(held->fd, wanted, number) : std::string();
}

int32_t ExtractSinkTestPeer::PutInPlace(ExtractSink& sink, const std::string& from,
                                        const std::string& to, bool keep_old) {
  DirRef held = FolderOf(sink, to);
  if (!held) return errno;
  // Only the last component of from is passed on, beside the descriptor of to's folder, so from
  // has to lie in that same folder.
  return sink.put_in_place(held->fd, base_name(from), to, keep_old);
}

}  // namespace tq

namespace sinktest {

FakeItem File(const std::string& name, const std::string& data, uint32_t mode, int64_t mtime) {
  FakeItem f;
  f.name = name;
  f.data = data;
  f.mode = mode;
  f.mtime = mtime;
  return f;
}

FakeItem Dir(const std::string& name, uint32_t mode, int64_t mtime) {
  FakeItem d;
  d.name = name;
  d.dir = true;
  d.mode = mode;
  d.mtime = mtime;
  return d;
}

FakeItem Link(const std::string& name, const std::string& target) {
  FakeItem l;
  l.name = name;
  l.link = true;
  l.target = target;
  return l;
}

tq::SinkItem ToSinkItem(const FakeItem& item) {
  tq::SinkItem s;
  s.name = item.name;
  // UINT64_MAX means that no size was declared; 10 bytes of data and a hole of 4096 then announce
  // 4106. A declared size is passed on even if it disagrees with the data.
  s.size = item.declared_size != UINT64_MAX ? item.declared_size : item.data.size() + item.hole;
  s.mtime = item.mtime;
  s.mode = item.mode;
  s.is_dir = item.dir;
  s.is_link = item.link;
  s.shared_name = item.shared;
  s.index = item.index;
  return s;
}

// The sink is given env, which is declared before it and so is built first and destroyed last.
Extraction::Extraction(const tq::SinkConfig& config, const tq_callbacks* callbacks)
    : env(callbacks, nullptr, nullptr), sink(std::make_unique<tq::ExtractSink>(config, env)) {}

std::vector<int32_t> Extraction::Feed(const std::vector<FakeItem>& items, int threads) {
  // Sized up front so that each worker writes only the slots of the items it took, without a lock;
  // folders and links keep their -1.
  std::vector<int32_t> answers(items.size(), -1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to one worker. With 3 items and 2 workers, the values
    // 3 and 4 end the two loops.
    for (size_t i = next++; i < items.size(); i = next++) {
      const FakeItem& item = items[i];
      tq::SinkItem s = ToSinkItem(item);
      if (item.dir) {
        sink->add_dir(s);
        continue;
      }
      if (item.link) {
        sink->add_symlink(s, item.target, item.problem, item.detail);
        continue;
      }
      std::unique_ptr<tq::OutFile> out;
      answers[i] = sink->begin_file(s, out);
      // A file that was not begun gets neither data nor end_file; its answer is all that is
      // recorded.
      if (answers[i] != 0) continue;
      // Data arrives in pieces, as a decoder hands it over.
      for (size_t at = 0; at < item.data.size(); at += 4096) {
        // An item of 9000 bytes goes out as 4096, 4096 and 808.
        size_t n = std::min<size_t>(4096, item.data.size() - at);
        // A refused write stops the data, but the item is still closed through end_file below.
        if (!out->write(item.data.data() + at, n)) break;
      }
      if (item.hole) out->skip(item.hole);
      sink->end_file(std::move(out), s, item.problem, item.detail, nullptr);
    }
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread is a worker too; with one thread nothing is
  // started.
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return answers;
}

std::vector<tq_report::Entry> Extraction::Entries(const std::string& path, int32_t kind) const {
  std::vector<tq_report::Entry> out;
  std::lock_guard<std::mutex> guard(env.report->lock);
  for (const tq_report::Entry& e : env.report->entries)
    if (e.path == path && (kind == 0 || static_cast<int32_t>(e.kind) == kind)) out.push_back(e);
  return out;
}

bool Extraction::Has(const std::string& path, int32_t kind, const std::string& detail) const {
  // Entries returns copies made under the lock, so this loop needs none. The detail must match in
  // full.
  for (const tq_report::Entry& e : Entries(path, kind))
    if (e.detail == detail) return true;
  return false;
}

std::string Extraction::Dump() const {
  std::string text;
  std::lock_guard<std::mutex> guard(env.report->lock);
  for (const tq_report::Entry& e : env.report->entries)
    text += e.path + " [" + std::to_string(e.kind) + "] " + e.detail + " (errno " +
            std::to_string(e.error_number) + ", flags " + std::to_string(e.flags) + ")\n";
  return text;
}

tq::SinkConfig DiskConfig(const fs::path& destination) {
  tq::SinkConfig c;
  c.destination = destination.string();
  return c;
}

std::vector<std::string> Escapes(const fs::path& folder) {
  std::vector<std::string> out;
  // The root is resolved as well, since the folder may itself be reached through a link and would
  // then share no prefix with the resolved entries.
  const fs::path root = fs::canonical(folder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) {
      // What cannot be resolved, such as a loop of links, is reported rather than passed over.
      out.push_back(it->path().string() + " (unresolvable)");
      continue;
    }
    auto rel = resolved.lexically_relative(root);
    // With root /tmp/d, an entry resolving to /tmp/e/f becomes ../e/f and is reported, while one
    // resolving to /tmp/d/a becomes a.
    if (rel.empty() || *rel.begin() == "..") out.push_back(it->path().string());
  }
  return out;
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it)
    out.push_back(it->path().lexically_relative(folder).string());
  // Directory iteration has no defined order, so sorting makes the lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t ModeOf(const fs::path& p) {
  struct stat st;
  // lstat gives a link's own mode, not its target's. The failure value cannot be mistaken for a
  // mode, which is at most 07777.
  if (lstat(p.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

std::string Text(const fs::path& p) {
  std::vector<uint8_t> b = testsupport::ReadBytes(p);
  return std::string(b.begin(), b.end());
}

}  // namespace sinktest
