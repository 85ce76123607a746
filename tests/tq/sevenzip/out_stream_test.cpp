// The archive output stream: buffered writes, volumes, patches, SetSize, the bounded set of
// open volumes, sticky failures, and temporary files that never outlive commit or discard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tq/core/file_feed.h"
#include "tq/ops/report.h"
#include "tq/sevenzip/sz_out_stream.h"

namespace {

namespace fs = std::filesystem;
using tq::OutputMode;
using tq::OutputPlace;
using tq::sz::OutArcStream;
using tq::sz::Ref;

// The letters repeat every 26 bytes, which does not divide the volume sizes used here, so a volume
// that starts at a wrong offset shows. For example, byte 100 of Bytes(250) is 'w', since 100 % 26
// is 22.
std::string Bytes(size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

std::string Read(const std::string& p) {
  auto b = testsupport::ReadBytes(p);
  return std::string(b.begin(), b.end());
}

// Sorted because a directory iterator gives no fixed order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every test gets a new, empty folder, so it can compare the complete listing and notice any
// temporary file left behind.
class OutStream : public ::testing::Test {
 protected:
  // A stream on a new output place for `name` in the test folder.
  Ref<OutArcStream> Open(const std::string& name, uint64_t volume_size, tq_result expect = TQ_OK,
                         std::function<std::string(const std::string&)> namer = {}) {
    // The place ends with this function while the stream lives on, so the stream must not depend
    // on this object after open.
    OutputPlace place;
    int err = 0;
    EXPECT_EQ(place.prepare(Target(name), volume_size != 0, OutputMode::New, err), TQ_OK);
    place.feed = feed;
    Ref<OutArcStream> s(OutArcStream::make());
    // Set before open, because open already creates the first temporary file and asks for its
    // name.
    s->namer = std::move(namer);
    EXPECT_EQ(s->open(place, volume_size), expect);
    return s;
  }
  std::string Target(const std::string& name) const { return (dir.path() / name).string(); }
  // The count is checked only on success; a failure is handed back for the test to judge.
  tq::sz::HRESULT Put(OutArcStream* s, const std::string& bytes) {
    uint32_t done = 0;
    tq::sz::HRESULT hr = s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
    if (hr == tq::sz::S_OK) { EXPECT_EQ(done, bytes.size()); }
    return hr;
  }
  testsupport::TempDir dir;
  tq::FileFeed* feed = nullptr;  // told by the streams opened from now on
};

TEST_F(OutStream, VolumesFilledFromTheBuffer) {
  Ref<OutArcStream> s = Open("t.7z", 100);
  const std::string data = Bytes(250);
  ASSERT_EQ(Put(s.get(), data), tq::sz::S_OK);
  ASSERT_EQ(s->vols().size(), 1u);
  EXPECT_EQ(fs::file_size(s->vols()[0].path), 0u) << "the bytes wait in the buffer";
  // The flush hands 250 bytes to volumes of 100, which creates the second and third file on the
  // way and leaves 50 bytes in the last.
  ASSERT_TRUE(s->flush());
  ASSERT_EQ(s->vols().size(), 3u);
  const uint64_t sizes[] = {100, 100, 50};
  for (size_t i = 0; i < 3; ++i) {
    const std::string base = fs::path(s->vols()[i].path).filename().string();
    // Each temporary name is the final part name with a suffix. Parts count from 1, so index 0
    // belongs to ".001".
    EXPECT_EQ(base.rfind("t.7z.00" + std::to_string(i + 1) + ".tqtmp-", 0), 0u) << base;
    EXPECT_EQ(fs::file_size(s->vols()[i].path), sizes[i]);
    EXPECT_EQ(Read(s->vols()[i].path), data.substr(i * 100, sizes[i]));
  }

  // SetSize cuts back to 150: the third temporary file goes, the second holds 50 bytes.
  const std::string third = s->vols()[2].path;
  ASSERT_EQ(s->SetSize(150), tq::sz::S_OK);
  EXPECT_EQ(s->vols().size(), 2u);
  EXPECT_FALSE(fs::exists(third));
  EXPECT_EQ(fs::file_size(s->vols()[1].path), 50u);
  EXPECT_EQ(s->size(), 150u);

  // The commit gives the two remaining files their final names, with 100 and 50 bytes, and no
  // temporary name stays.
  ASSERT_EQ(s->commit(), TQ_OK);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"t.7z.001", "t.7z.002"}));
  EXPECT_EQ(Read(Target("t.7z.001")) + Read(Target("t.7z.002")), data.substr(0, 150));
}

TEST_F(OutStream, PatchAfterSeekingBack) {
  Ref<OutArcStream> s = Open("p.7z", 0);
  ASSERT_EQ(Put(s.get(), "0123456789"), tq::sz::S_OK);
  // Starts with a value that Seek must overwrite, so a position that was never written back would
  // show.
  uint64_t at = 99;
  ASSERT_EQ(s->Seek(0, 0, &at), tq::sz::S_OK);
  EXPECT_EQ(at, 0u);
  // Writing over the start does not shorten the output: the six bytes after the patch stay.
  ASSERT_EQ(Put(s.get(), "ABCD"), tq::sz::S_OK);
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(Read(s->vols()[0].path), "ABCD456789");
  // A write of 1 MiB or more bypasses the buffer; the end grows with it.
  ASSERT_EQ(s->Seek(0, 2, &at), tq::sz::S_OK);
  const std::string big = Bytes(OutArcStream::kBufferSize);
  ASSERT_EQ(Put(s.get(), big), tq::sz::S_OK);
  // The size is looked at without a flush, so the bytes can be there only if the write went
  // straight to the file.
  EXPECT_EQ(fs::file_size(s->vols()[0].path), 10 + big.size());
  ASSERT_EQ(s->commit(), TQ_OK);
  EXPECT_EQ(Read(Target("p.7z")), "ABCD456789" + big);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"p.7z"});
}

TEST_F(OutStream, TwentyTakenNamesLeaveNothing) {
  testsupport::WriteText(dir.path() / "taken", "x");
  int calls = 0;
  // The namer gives the same existing file each time. Temporary files are created only under free
  // names, so every try fails with EEXIST until the limit is reached and open gives up.
  Ref<OutArcStream> s = Open("n.7z", 0, TQ_CANNOT_WRITE, [&](const std::string&) {
    ++calls;
    return Target("taken");
  });
  EXPECT_EQ(calls, OutArcStream::kNameTries);
  EXPECT_EQ(s->error(), EEXIST);
  // Released before the folder is listed, so its clean-up has run: it must not remove a file that
  // the stream did not create.
  s.reset();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(Read(Target("taken")), "x");
}

TEST_F(OutStream, FortyVolumesKeepSeventeenOpen) {
  Ref<OutArcStream> s = Open("v.tar", 10);
  const std::string data = Bytes(400);
  for (size_t i = 0; i < 400; i += 10) ASSERT_EQ(Put(s.get(), data.substr(i, 10)), tq::sz::S_OK);
  ASSERT_TRUE(s->flush());
  ASSERT_EQ(s->vols().size(), 40u);
  std::vector<size_t> open;
  for (size_t i = 0; i < 40; ++i)
    if (s->vols()[i].fd >= 0) open.push_back(i);
  // The first volume stays open together with the sixteen newest, 24 to 39; the ones between were
  // closed as later volumes came.
  std::vector<size_t> expected{0};
  for (size_t i = 24; i <= 39; ++i) expected.push_back(i);
  EXPECT_EQ(open, expected);
  // Patching a closed volume reopens it only for the write.
  ASSERT_EQ(s->Seek(55, 0, nullptr), tq::sz::S_OK);
  // With 10 bytes per volume, offset 55 lies in volume 5, which holds bytes 50 to 59 and is among
  // the closed ones.
  ASSERT_EQ(Put(s.get(), "ZZ"), tq::sz::S_OK);
  ASSERT_TRUE(s->flush());
  EXPECT_LT(s->vols()[5].fd, 0);
  ASSERT_EQ(s->commit(), TQ_OK);
  std::string joined;
  for (size_t i = 0; i < 40; ++i) joined += Read(OutputPlace::part_name(Target("v.tar"), i));
  std::string want = data;
  want.replace(55, 2, "ZZ");
  EXPECT_EQ(joined, want);
  EXPECT_EQ(Names(dir.path()).size(), 40u) << "no temporary file left";
}

TEST_F(OutStream, AFailedWriteStaysFailed) {
  tq_report report;
  tq::FailureWatch watch(&report.error_number);  // the place carries the report's slot
  int made = 0;
  // Volume 0 is made; volume 1 would be in a folder that does not exist.
  Ref<OutArcStream> s = Open("f.7z", 100, TQ_OK, [&](const std::string& n) {
    return made++ == 0 ? n + ".tqtmp-first" : Target("missing/f.7z.002.tmp");
  });
  // These 50 bytes fit in volume 0, so the missing folder does not matter yet.
  ASSERT_EQ(Put(s.get(), Bytes(50)), tq::sz::S_OK);
  const tq::sz::HRESULT expected = tq::sz::hr_from_errno(ENOENT);
  // The buffered bytes and this large write go past 100, so volume 1 is needed and cannot be
  // created. From here on every call repeats this first error.
  EXPECT_EQ(Put(s.get(), Bytes(OutArcStream::kBufferSize)), expected);
  uint32_t done = 7;
  EXPECT_EQ(s->Write("", 0, &done), expected) << "even an empty write";
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(Put(s.get(), "more"), expected);
  EXPECT_EQ(s->SetSize(10), expected);
  EXPECT_FALSE(s->flush());
  // A failed stream refuses to commit but does not clean up by itself: the file of volume 0 stays
  // until discard.
  EXPECT_EQ(s->commit(), TQ_CANNOT_WRITE);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.7z.001.tqtmp-first"});
  s->discard();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(report.error_number.load(), ENOENT);
}

TEST_F(OutStream, DiscardAndReleaseLeaveNothing) {
  Ref<OutArcStream> s = Open("d.7z", 0);
  ASSERT_EQ(Put(s.get(), Bytes(20)), tq::sz::S_OK);
  ASSERT_TRUE(s->flush());
  ASSERT_EQ(Names(dir.path()).size(), 1u);
  s->discard();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});

  // Released without commit or discard: the last reference removes the temporary file.
  Ref<OutArcStream> t = Open("e.7z", 30);
  // With volumes of 30 bytes, 70 bytes make three files of 30, 30 and 10, and the release has to
  // remove them all.
  ASSERT_EQ(Put(t.get(), Bytes(70)), tq::sz::S_OK);
  ASSERT_TRUE(t->flush());
  ASSERT_EQ(Names(dir.path()).size(), 3u);
  t.reset();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
}

// A reader following the output is handed only bytes that are final in the file: the
// stream's own appends, never a patched or cut one, never a split output's.
TEST_F(OutStream, TellsAFollowerOnlyFinalBytes) {
  using Act = std::function<void(OutArcStream*)>;
  // The helpers return steps to be run later on the stream of a case, so they capture their
  // numbers by value. An ASSERT inside a step leaves only that step; the loop goes on with the
  // next.
  auto put = [this](size_t n) {
    return [this, n](OutArcStream* s) { ASSERT_EQ(Put(s, Bytes(n)), tq::sz::S_OK); };
  };
  auto flush = [](OutArcStream* s) { ASSERT_TRUE(s->flush()); };
  auto seek = [](int64_t to) {
    return [to](OutArcStream* s) { ASSERT_EQ(s->Seek(to, 0, nullptr), tq::sz::S_OK); };
  };
  auto set_size = [](uint64_t n) {
    return [n](OutArcStream* s) { ASSERT_EQ(s->SetSize(n), tq::sz::S_OK); };
  };
  auto commit = [](OutArcStream* s) { ASSERT_EQ(s->commit(), TQ_OK); };
  struct Case {
    const char* what;
    uint64_t volume_size;
    std::vector<Act> acts;
    bool release;  // the last reference goes before the feed is looked at
    uint64_t ready;
    bool stopped;
  };
  // Larger than the buffer, so this write goes directly to the file.
  const size_t kBig = OutArcStream::kBufferSize + 5;
  // `ready` is a promise that is not taken back. Cutting 100 flushed bytes to 50 leaves it at 100
  // and sets `stopped`, which tells the reader to stop following; bytes still in the buffer do not
  // count, so 100 flushed and 10 waiting give 100.
  const Case cases[] = {
      {"buffered and direct writes", 0, {put(100), put(kBig), put(10), flush}, false,
       110 + kBig, false},
      {"only what reached the file", 0, {put(100), flush, put(10)}, false, 100, false},
      {"its length set where it is", 0, {put(100), set_size(100), put(5), flush}, false, 105,
       false},
      {"committed and released", 0, {put(100), commit}, true, 100, false},
      {"a patch after seeking back", 0, {put(kBig), seek(4), put(4), flush}, false, kBig, true},
      {"cut back", 0, {put(100), flush, set_size(50)}, false, 100, true},
      {"released without commit", 0, {put(100), flush}, true, 100, true},
      {"split into volumes", 100, {put(50), flush}, false, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the stream, so it outlives it: the stream may still report to the feed while
    // it is being released.
    tq::FileFeed f;
    feed = &f;
    Ref<OutArcStream> s = Open("f" + std::to_string(n++) + ".7z", c.volume_size);
    // Only this stream is tied to the feed, and the fixture keeps no pointer to an object that
    // ends with the loop pass.
    feed = nullptr;
    for (const Act& a : c.acts) a(s.get());
    // Releasing an uncommitted stream marks the feed as stopped, so it has to happen before the
    // state is read.
    if (c.release) s.reset();
    const tq::FileFeed::View v = f.now();
    EXPECT_EQ(v.ready, c.ready);
    EXPECT_EQ(v.stopped, c.stopped);
  }
}

}  // namespace
