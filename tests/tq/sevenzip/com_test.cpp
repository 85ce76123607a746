// The object pattern every adapter follows: which interfaces each class answers, and one
// shared reference count behind all of its faces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tq/sevenzip/adapter_cases_testutil.h"
#include "tq/sevenzip/in_streams.h"

namespace {

using namespace tq::sz;

struct NamedIid {
  const char* name;
  GUID iid;
};

// Every adapter is asked for each row. A name in an adapter's answers that has no row here is
// never queried, so a new interface needs a row as well.
const NamedIid kAll[] = {
    {"IUnknown", IUnknown::iid},
    {"IProgress", IProgress::iid},
    {"ISequentialInStream", ISequentialInStream::iid},
    {"ISequentialOutStream", ISequentialOutStream::iid},
    {"IInStream", IInStream::iid},
    {"IOutStream", IOutStream::iid},
    {"IStreamGetSize", IStreamGetSize::iid},
    {"ICryptoGetTextPassword", ICryptoGetTextPassword::iid},
    {"ICryptoGetTextPassword2", ICryptoGetTextPassword2::iid},
    {"ISetProperties", ISetProperties::iid},
    {"IArchiveOpenCallback", IArchiveOpenCallback::iid},
    {"IArchiveExtractCallback", IArchiveExtractCallback::iid},
    {"IArchiveOpenVolumeCallback", IArchiveOpenVolumeCallback::iid},
    {"IInArchiveGetStream", IInArchiveGetStream::iid},
    {"IInArchive", IInArchive::iid},
    {"IArchiveUpdateCallback", IArchiveUpdateCallback::iid},
    {"IOutArchive", IOutArchive::iid},
    // Only the update callback of a later stage may meet this one, and nothing answers it.
    {"IArchiveUpdateCallback2", iid_of(0x06, 0x82)},
};

// Compares raw memory, so the order of the GUID's fields and bytes counts as well as their values.
TEST(ComIds, PublishedForm) {
  const uint8_t inStream[16] = {0x69, 0x0F, 0x17, 0x23, 0xC1, 0x40, 0x8A, 0x27,
                                0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(&IInStream::iid, inStream, 16));
  const uint8_t unknown[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  EXPECT_EQ(0, std::memcmp(&IUnknown::iid, unknown, 16));
}

class Answers : public ::testing::TestWithParam<AdapterCase> {};

// Follows the count through each query. The object starts at 0 and the test's own AddRef makes it
// 1; a granted query makes it 2, the face's AddRef 3, and two releases bring it back to 1 for the
// next row.
TEST_P(Answers, ExactlyItsInterfaces) {
  const AdapterCase& c = GetParam();
  IUnknown* obj = c.make();
  ASSERT_NE(obj, nullptr);
  obj->AddRef();
  std::set<std::string> answered(c.answers.begin(), c.answers.end());
  for (const NamedIid& i : kAll) {
    // Starts as a non-null junk pointer, so a refusal passes only if QueryInterface itself writes
    // null.
    void* out = reinterpret_cast<void*>(0x1);
    HRESULT hr = obj->QueryInterface(i.iid, &out);
    uint32_t left;
    if (answered.count(i.name)) {
      EXPECT_EQ(hr, S_OK) << c.name << " " << i.name;
      ASSERT_NE(out, nullptr);
      // The face works: it takes and drops a reference of the one shared count.
      auto* face = static_cast<IUnknown*>(out);
      EXPECT_EQ(face->AddRef(), 3u) << c.name << " " << i.name;
      face->Release();
      left = face->Release();
      EXPECT_EQ(left, 1u);
    } else {
      EXPECT_EQ(hr, E_NOINTERFACE) << c.name << " " << i.name;
      EXPECT_EQ(out, nullptr) << c.name << " " << i.name;
      // Reaching 2 shows that the refused query took no reference; the Release undoes this probe.
      EXPECT_EQ(obj->AddRef(), 2u) << "count unchanged";
      obj->Release();
    }
  }
  EXPECT_EQ(obj->Release(), 0u);
}

// The adapter's name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Adapters, Answers, ::testing::ValuesIn(AdapterCases()),
                         [](const ::testing::TestParamInfo<AdapterCase>& i) { return i.param.name; });

TEST(ComCount, FaceAndPrimaryShareOneCount) {
  static const uint8_t bytes[4] = {1, 2, 3, 4};
  InFileStream* s = InFileStream::open_memory(bytes, 4);
  ASSERT_NE(s, nullptr);
  s->AddRef();
  IStreamGetSize* face = s;
  EXPECT_EQ(face->AddRef(), 2u);
  IInStream* primary = s;
  EXPECT_EQ(primary->Release(), 1u);
  EXPECT_EQ(s->ref_count(), 1u);
  s->Release();
}

// Eight threads each do 20000 balanced pairs, 160000 in all. A count that lost updates would
// hardly end at exactly 1. The reference taken before the threads start keeps the count from
// reaching 0 while they run.
TEST(ComCount, ConcurrentAddRefRelease) {
  MemInStream* s = MemInStream::make("data");
  ASSERT_NE(s, nullptr);
  s->AddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([s] {
      for (int i = 0; i < 20000; ++i) {
        s->AddRef();
        static_cast<IInStream*>(s)->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->ref_count(), 1u);
  EXPECT_EQ(s->Release(), 0u);
}

}  // namespace
