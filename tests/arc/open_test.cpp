// Opening: which reader takes a file, the ALZ safety walk, password asks and the probe
// extraction, memory images.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "arc/ArchiveBackend.h"
#include "tests/arc/arc_testutil.h"
#include "tests/support/ZipFixtures.h"
#include "tests/tq/alzegg/alz_writer_testutil.h"
#include "tests/tq/alzegg/egg_writer_testutil.h"

namespace {

using arctest::W;
using pellarc::ArcResult;
using pellarc::Archive;
using pellarc::Buffer;
using Bytes = std::vector<uint8_t>;

// A provider for the test's lifetime that records each ask.
class Provider {
 public:
  // The installed callback holds this object's address, so the object must stay in place until its
  // destructor clears the callback. Unless decline is set, answers needs at least one string,
  // because the callback indexes into it.
  explicit Provider(std::vector<std::wstring> answers, bool decline = false) : answers_(std::move(answers)) {
    pellarc::SetPasswordProvider([this, decline](const std::wstring& path, int attempt, std::wstring& pw) {
      // The lock covers the recording as well as the choice of answer, so the callback may be
      // called from another thread than the test's.
      std::lock_guard<std::mutex> lock(mutex_);
      EXPECT_TRUE(pw.empty());
      attempts_.push_back(attempt);
      paths_.push_back(path);
      if (decline) return false;
      // The ask was recorded just above, so size() - 1 is its zero-based number. Past the end the
      // last answer repeats: with {nope, secret}, ask 0 gets nope and asks 1, 2 and later get
      // secret; with {nope} alone, every ask gets nope.
      pw = answers_[std::min(attempts_.size() - 1, answers_.size() - 1)];
      return true;
    });
  }
  // The provider is one setting for the whole process. Clearing it here keeps a later test from
  // calling into a destroyed object.
  ~Provider() { pellarc::SetPasswordProvider(nullptr); }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<int> attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }
  std::vector<std::wstring> paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> answers_;
  std::vector<int> attempts_;
  std::vector<std::wstring> paths_;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kAlzHead = {'A', 'L', 'Z', 0x01, 0x0A, 0, 0, 0};
// Head and end mark are 8 and 4 bytes, which makes the 12 bytes of the smallest case below.
const Bytes kEnd1 = {'C', 'L', 'Z', 0x01};

// A file record with 8-byte sizes claiming `packed` bytes of data, name "x".
Bytes WideRecord(uint64_t packed) {
  // Only the header and the name are built. The claimed data is not appended, so a caller that
  // wants a complete record adds it, as the "file record first" case does with one byte for a
  // claim of 1.
  Bytes r = {'B', 'L', 'Z', 0x01, 1, 0, 0x20, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  // Low byte first: a claim of 0x7FFFFFFF is written as FF FF FF 7F 00 00 00 00.
  for (int i = 0; i < 8; ++i) r.push_back(uint8_t(packed >> (8 * i)));
  for (int i = 0; i < 8; ++i) r.push_back(0);
  r.push_back('x');
  return r;
}

// Every case checks two things on the same bytes: the class of the first four bytes, and the walk
// over the whole file on disk. They are independent, as "head cut short" shows: its mark is
// recognised (class 1) while the walk refuses it.
TEST(AlzHead, ClassesAndSafetyWalk) {
  // 1,000,001 tiny records (no sizes, one-letter names).
  Bytes many = kAlzHead;
  const Bytes tiny = {'B', 'L', 'Z', 0x01, 1, 0, 0x20, 0, 0, 0, 0, 0x00, 0, 'n'};
  for (int i = 0; i < 1000001; ++i) many.insert(many.end(), tiny.begin(), tiny.end());
  // Dropping the last 14-byte record puts the two inputs on either side of the record limit, so an
  // off-by-one in the count fails one of the two cases.
  Bytes nearlyMany(many.begin(), many.end() - tiny.size());  // 1,000,000: still safe
  const Bytes valid = alztest::Build({{"a.txt", {'h', 'i'}}});
  struct Case {
    const char* name;
    Bytes bytes;
    // 1 for the archive mark, 2 for a file record or an end mark at the very start, 0 for anything
    // else.
    int headClass;
    bool safe;
  } cases[] = {
      {"valid archive", valid, 1, true},
      {"head and end mark only (12 bytes)", Cat({kAlzHead, kEnd1}), 1, true},
      {"end mark CLZ2", {'C', 'L', 'Z', 0x02, 0, 0}, 2, true},
      {"CLZ4 is no mark", {'C', 'L', 'Z', 0x04, 0, 0}, 0, true},
      {"three bytes", {'A', 'L', 'Z'}, 0, false},
      {"head cut short", {'A', 'L', 'Z', 0x01, 0}, 1, false},
      {"wrapping packed size", Cat({kAlzHead, WideRecord(0xFFFFFFFFFFFFFFF0ULL)}), 1, false},
      {"wrapping record hidden after the end", Cat({kAlzHead, kEnd1, WideRecord(0xFFFFFFFFFFFFFFF0ULL)}), 1, false},
      {"large but not wrapping after the end", Cat({kAlzHead, kEnd1, WideRecord(0x7FFFFFFF)}), 1, true},
      {"1,000,001 records", many, 1, false},
      {"1,000,000 records", nearlyMany, 1, true},
      {"file record first", Cat({WideRecord(1), {'z'}}), 2, true},
  };
  testsupport::TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ClassifyHead takes a pointer without a length, so it may only be called with four readable
    // bytes. Shorter input counts as class 0 here without a call.
    EXPECT_EQ(c.bytes.size() >= 4 ? pellarc::detail::AlzBackend::ClassifyHead(c.bytes.data()) : 0, c.headClass);
    testsupport::WriteBytes(d / "t.alz", c.bytes);
    EXPECT_EQ(pellarc::detail::AlzBackend::PreflightSafe(W(d / "t.alz")), c.safe);
  }
  // A missing or an empty file passes the walk although three bytes do not. A true result
  // therefore says nothing about whether the file can be opened.
  EXPECT_TRUE(pellarc::detail::AlzBackend::PreflightSafe(W(d / "missing.alz")));
  testsupport::WriteBytes(d / "empty.alz", Bytes{});
  EXPECT_TRUE(pellarc::detail::AlzBackend::PreflightSafe(W(d / "empty.alz")));
}

TEST(Open, RefusedAlzFiles) {
  testsupport::TempDir d;
  // Safe and read by the library.
  alztest::WriteFile((d / "ok.alz").string(), alztest::Build({{"a.txt", {'h', 'i'}}}));
  // Refused with the archive mark: the own reader lists what comes before the bad record.
  alztest::WriteFile((d / "marked.alz").string(),
                     Cat({alztest::Build({{"a.txt", {'h', 'i'}}}, kEnd1), WideRecord(0xFFFFFFFFFFFFFFF0ULL)}));
  // Refused without it: never reaches any reader.
  testsupport::WriteBytes(d / "bare.alz", Cat({WideRecord(0xFFFFFFFFFFFFFFF0ULL)}));
  // Three bytes: unsafe under the .alz name; elsewhere the library's answer.
  testsupport::WriteText(d / "abc.alz", "abc");
  // The folder carries the .alz ending and the file inside does not. The file gets NotArchive and
  // not Failed, so the rule must look at the file's own name and not search the whole path.
  std::filesystem::create_directories(d / "photos.alz");
  testsupport::WriteText(d / "photos.alz" / "abc", "abc");
  struct {
    const char* name;
    ArcResult result;
    size_t entries;
  } cases[] = {{"ok.alz", ArcResult::Ok, 1},          {"marked.alz", ArcResult::Ok, 1},
               {"bare.alz", ArcResult::Failed, 0},    {"abc.alz", ArcResult::Failed, 0},
               {"photos.alz/abc", ArcResult::NotArchive, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    EXPECT_EQ(a.Open(W(d / c.name), nullptr, nullptr, false), c.result);
    // An assertion rather than an expectation, because Entry(0) below needs the entry to exist.
    ASSERT_EQ(a.EntryCount(), c.entries);
    if (c.entries) {
      EXPECT_EQ(a.Entry(0).name, L"a.txt");
      Buffer out;
      // Extract takes the entry's index field, which callers read from the listing instead of
      // assuming that it equals the position.
      ASSERT_EQ(a.Extract(a.Entry(0).index, out, nullptr), ArcResult::Ok);
      EXPECT_EQ(arctest::Bytes(out), "hi");
    }
  }
}

// The backend is asked directly first, and the facade must then give the same answer. That way the
// test does not fix which of the two refusals the library picks, only that trying another reader
// does not replace it.
TEST(Open, EggTheLibraryRefusesKeepsTheLibrarysAnswer) {
  testsupport::TempDir d;
  Bytes egg = {'E', 'G', 'G', 'A', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  egg.insert(egg.end(), {0x12, 0x34, 0x56, 0x78, 0x9A});
  testsupport::WriteBytes(d / "bad.egg", egg);
  pellarc::detail::TqlBackend library;
  const ArcResult libraryAnswer = library.Open(W(d / "bad.egg"), nullptr, nullptr);
  // If the library opened these bytes, the comparison below would no longer be about a refusal, so
  // the test stops here.
  ASSERT_TRUE(libraryAnswer == ArcResult::Failed || libraryAnswer == ArcResult::NotArchive);
  Archive a;
  EXPECT_EQ(a.Open(W(d / "bad.egg"), nullptr, nullptr, false), libraryAnswer);
  EXPECT_FALSE(a.IsOpen());
}

class Encrypted : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zip password covers the contents but leaves the names readable, which is why this
    // archive can be opened and listed without a password.
    arctest::MustRunIn(d_, "printf 'first page' > a.txt && printf 'second' > b.txt && "
                           "zip -q -P secret locked.zip a.txt b.txt");
  }
  std::wstring Path() const { return W(d_ / "locked.zip"); }
  testsupport::TempDir d_;
};

// Each row: who answers, what the open is given, and what the open, the questions asked and
// one extraction give.
TEST_F(Encrypted, OpensAsksAndExtracts) {
  // Where the open fails, entry, extract and text are only fillers, since the loop moves on before
  // it reads them. In the row with {nope, secret}, ask 0 is answered with nope and refused, ask 1
  // with secret and accepted, so attempts is {0, 1}, secret is kept, and entry 1 extracts to
  // "second" without another ask.
  struct Case {
    const char* name;
    bool provider;
    std::vector<std::wstring> answers;
    bool decline;
    bool memory;
    const wchar_t* given;
    bool ask;
    ArcResult open;
    std::vector<int> attempts;
    const wchar_t* effective;  // the password kept, checked when not null
    unsigned entry;
    ArcResult extract;  // of entry, when the open succeeded
    const char* text;   // what entry holds, when extracted
  } cases[] = {
      {"without asks the open succeeds and extraction needs the password", true, {L"secret"}, false, false,
       nullptr, false, ArcResult::Ok, {}, nullptr, 0, ArcResult::NeedPassword, nullptr},
      {"no provider gives NeedPassword", false, {}, false, false, nullptr, true, ArcResult::NeedPassword, {},
       nullptr, 0, ArcResult::Ok, nullptr},
      {"a declining provider is asked once", true, {}, true, false, nullptr, true, ArcResult::NeedPassword, {0},
       nullptr, 0, ArcResult::Ok, nullptr},
      {"a wrong provider ends after five answers", true, {L"nope"}, false, false, nullptr, true,
       ArcResult::WrongPassword, {0, 1, 2, 3, 4}, nullptr, 0, ArcResult::Ok, nullptr},
      {"a provided password is kept and works", true, {L"nope", L"secret"}, false, false, nullptr, true,
       ArcResult::Ok, {0, 1}, L"secret", 1, ArcResult::Ok, "second"},
      {"a given password needs no ask", true, {L"nope"}, false, false, L"secret", true, ArcResult::Ok, {},
       L"secret", 0, ArcResult::Ok, "first page"},
      {"a memory open never asks", true, {L"secret"}, false, true, nullptr, false, ArcResult::Ok, {}, nullptr, 0,
       ArcResult::NeedPassword, nullptr},
      {"a memory open takes a given password", true, {L"secret"}, false, true, L"secret", false, ArcResult::Ok, {},
       L"secret", 0, ArcResult::Ok, "first page"},
  };
  const Bytes bytes = testsupport::ReadBytes(d_ / "locked.zip");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row and destroyed at the end of it, so a row without a provider runs
    // with none installed instead of inheriting the previous row's.
    std::optional<Provider> provider;
    if (c.provider) provider.emplace(c.answers, c.decline);
    Archive a;
    const ArcResult opened = c.memory ? a.OpenFromMemory(bytes.data(), bytes.size(), c.given, nullptr)
                                      : a.Open(Path(), c.given, nullptr, c.ask);
    EXPECT_EQ(opened, c.open);
    EXPECT_EQ(a.IsOpen(), c.open == ArcResult::Ok);
    if (provider) {
      EXPECT_EQ(provider->attempts(), c.attempts);
      // Each ask must name the archive being opened, so the expected list is the same path once
      // per attempt. Without asks both lists are empty.
      EXPECT_EQ(provider->paths(), std::vector<std::wstring>(c.attempts.size(), Path()));
    }
    if (opened != ArcResult::Ok) continue;
    if (c.effective) { EXPECT_EQ(a.EffectivePassword(), c.effective); }
    // The entry is marked as encrypted whether or not a password was accepted.
    EXPECT_TRUE(a.Entry(c.entry).encrypted);
    Buffer out;
    EXPECT_EQ(a.Extract(a.Entry(c.entry).index, out, nullptr), c.extract);
    if (c.text) { EXPECT_EQ(arctest::Bytes(out), c.text); }
    // The attempts are compared a second time because extraction must report NeedPassword by
    // itself and never call the provider.
    if (provider) { EXPECT_EQ(provider->attempts(), c.attempts) << "extraction asked"; }
    if (c.memory) {
      EXPECT_EQ(a.ExtractHead(a.Entry(c.entry).index, 4, out), ArcResult::NotAvailable) << "no path, no head reader";
    }
  }
}

// A damaged probe entry reads as a refused password (a wrong ZipCrypto password often shows
// as a CRC error), so asking cannot help and the open ends in WrongPassword. Here the archive
// holds an encrypted empty file, so the probe takes its smallest entry, a damaged plain one.
TEST(Open, DamagedProbeEntryCountsAsRefused) {
  testsupport::TempDir d;
  // The second zip call has no password and uses -0, so plain.txt is added unencrypted and stored.
  // Changing one of its bytes then spoils the content without breaking a compressed stream.
  arctest::MustRunIn(d, ": > empty.txt && head -c 2000 /dev/zero | tr '\\0' A > plain.txt && "
                        "zip -q -P secret damaged.zip empty.txt && zip -q -0 damaged.zip plain.txt");
  Bytes zip = testsupport::ReadBytes(d / "damaged.zip");
  const auto entries = tqtest::ReadLocalEntries(zip);
  ASSERT_EQ(entries.size(), 2u);
  // A ZIP local header has 30 fixed bytes ahead of the name, the extra field and the data. Adding
  // these up steps over the first entry, and 1000 bytes into the second one's data is well inside
  // the 2000 stored bytes.
  const size_t second = 30 + entries[0].name.size() + entries[0].extra.size() + entries[0].data.size();
  zip[second + 30 + entries[1].name.size() + entries[1].extra.size() + 1000] ^= 0x55;  // the CRC fails
  testsupport::WriteBytes(d / "damaged.zip", zip);
  pellarc::detail::TqlBackend library;
  // These checks establish the premise: the damage does not stop the library from opening the
  // archive, and it shows up only when the entry is extracted.
  ASSERT_EQ(library.Open(W(d / "damaged.zip"), nullptr, nullptr), ArcResult::Ok);
  ASSERT_TRUE(library.IsEncrypted());
  Buffer out;
  ASSERT_EQ(library.Extract(library.Entry(1).index, out, nullptr), ArcResult::Failed);
  // The provider gives the right password each time, and it is still refused five times, because
  // the probe cannot tell damage from a wrong password.
  Provider provider({L"secret"});
  Archive a;
  EXPECT_EQ(a.Open(W(d / "damaged.zip"), nullptr, nullptr, true), ArcResult::WrongPassword);
  EXPECT_EQ(provider.attempts(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// With the right password, one damaged small entry must not lock an archive whose other
// entries are healthy: a second entry is probed before the damage counts as a refusal. A
// wrong password fails on both and is still refused.
TEST(Open, ADamagedProbeEntryIsCheckedAgainstASecondOne) {
  testsupport::TempDir d;
  // Both archives store the files without compression, and -ms=off keeps each in a stream of its
  // own, so damage to a.txt leaves b.bin readable. conv=notrunc makes dd overwrite two bytes in
  // place instead of cutting the file off after them. In the 7z, offset 40 is 8 bytes into a.txt's
  // stream.
  arctest::MustRunIn(d, "head -c 100 /dev/urandom > a.txt && head -c 50000 /dev/urandom > b.bin && "
                        "7z a -bd -bso0 -m0=Copy -ms=off -psecret one.7z a.txt b.bin && "
                        "rar a -idq -m0 -psecret one.rar a.txt b.bin && "
                        // The 7z's first packed stream (a.txt's) starts after its 32-byte head.
                        "printf '\\377\\377' | dd of=one.7z bs=1 seek=40 conv=notrunc status=none && "
                        // a.txt's data ends where the header naming b.bin begins.
                        "at=$(grep -obUa b.bin one.rar | head -1 | cut -d: -f1) && "
                        "printf '\\377\\377' | dd of=one.rar bs=1 seek=$((at - 40)) conv=notrunc status=none");
  for (const char* name : {"one.7z", "one.rar"}) {
    SCOPED_TRACE(name);
    pellarc::detail::TqlBackend library;
    // Opened with the right password and without the facade, to confirm that exactly the small
    // file is damaged.
    ASSERT_EQ(library.Open(W(d / name), L"secret", nullptr), ArcResult::Ok);
    Buffer out;
    for (size_t i = 0; i < library.EntryCount(); ++i) {
      const ArcResult r = library.Extract(library.Entry(i).index, out, nullptr);
      // The size of 100 identifies a.txt, so the check does not depend on the order in which an
      // archive lists its files.
      EXPECT_EQ(r, library.Entry(i).size == 100 ? ArcResult::Failed : ArcResult::Ok) << i;
    }
    {
      // The right password is given up front, so a single call to this provider would mean that
      // the damage was taken for a refusal. The block ends the provider before the next one is
      // installed, as both use the same process-wide setting.
      Provider provider({L"nope"});
      Archive a;
      EXPECT_EQ(a.Open(W(d / name), L"secret", nullptr, true), ArcResult::Ok);
      EXPECT_TRUE(provider.attempts().empty());
      ASSERT_TRUE(a.IsOpen());
    }
    Provider provider({L"nope"});
    Archive a;
    // The given password is not counted as an attempt: after it fails, the asks still run from 0
    // to 4.
    EXPECT_EQ(a.Open(W(d / name), L"wrong", nullptr, true), ArcResult::WrongPassword);
    EXPECT_EQ(provider.attempts(), (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

TEST(Open, EncryptedHeadersAskAtOpen) {
  testsupport::TempDir d;
  // -mhe=on encrypts the file names as well, so nothing can be listed without the password.
  arctest::MustRunIn(d, "printf 'inside' > a.txt && 7z a -bd -bb0 -psecret -mhe=on hidden.7z a.txt >/dev/null");
  {
    Archive a;
    // With asking turned off, the plain zip of the Encrypted tests opens, but here the open itself
    // must end in NeedPassword.
    EXPECT_EQ(a.Open(W(d / "hidden.7z"), nullptr, nullptr, false), ArcResult::NeedPassword);
  }
  Provider provider({L"secret"});
  Archive a;
  ASSERT_EQ(a.Open(W(d / "hidden.7z"), nullptr, nullptr, true), ArcResult::Ok);
  // The first answer is right, so there is one ask, numbered 0.
  EXPECT_EQ(provider.attempts(), std::vector<int>{0});
  EXPECT_TRUE(a.IsEncrypted());
  Buffer out;
  ASSERT_EQ(a.Extract(a.Entry(0).index, out, nullptr), ArcResult::Ok);
  EXPECT_EQ(arctest::Bytes(out), "inside");
}

// An image that starts with an ALZ mark gets NotAvailable, be it a full archive or just an end
// mark. Input too short to hold a mark, a length of zero and a null pointer all get NotArchive.
// The same object serves every call, so a failed open must leave it closed and ready for another
// try.
TEST(Open, MemoryImages) {
  Archive a;
  const Bytes end = {'C', 'L', 'Z', 0x01, 0, 0, 0, 0};
  EXPECT_EQ(a.OpenFromMemory(end.data(), end.size(), nullptr, nullptr), ArcResult::NotAvailable);
  const Bytes alz = alztest::Build({{"a.txt", {'h', 'i'}}});
  EXPECT_EQ(a.OpenFromMemory(alz.data(), alz.size(), nullptr, nullptr), ArcResult::NotAvailable);
  const Bytes three = {'A', 'L', 'Z'};
  EXPECT_EQ(a.OpenFromMemory(three.data(), three.size(), nullptr, nullptr), ArcResult::NotArchive);
  EXPECT_EQ(a.OpenFromMemory(three.data(), 0, nullptr, nullptr), ArcResult::NotArchive);
  EXPECT_EQ(a.OpenFromMemory(nullptr, 10, nullptr, nullptr), ArcResult::NotArchive);
  EXPECT_FALSE(a.IsOpen());
}

// A path with no file and an empty path both give Error, not NotArchive. For a folder the test
// fixes no particular answer, only that the open does not succeed.
TEST(Open, MissingAndFolderPaths) {
  testsupport::TempDir d;
  Archive a;
  EXPECT_EQ(a.Open(W(d / "missing.zip"), nullptr, nullptr, false), ArcResult::Error);
  EXPECT_NE(a.Open(W(d.path()), nullptr, nullptr, false), ArcResult::Ok);
  EXPECT_EQ(a.Open(L"", nullptr, nullptr, false), ArcResult::Error);
}

}  // namespace
