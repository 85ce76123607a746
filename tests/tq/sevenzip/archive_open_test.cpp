// The archive object over the real plug-in: first volumes and volume sets, handler order,
// open attempts and the open callback, the 7z pre-check, nesting and compressed tar.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cwchar>
#include <filesystem>
#include <fstream>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tests/tq/sevenzip/sevenzip_testutil.h"
#include "tq/ops/progress.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/header_scan.h"
#include "tq/sevenzip/sz_archive.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::sz;
using testsupport::Quote;
using testsupport::TempDir;
using testsz::OpenFile;
using testsz::Sh;
using testsz::Sz;

void Write(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

std::string Read(const fs::path& p) {
  auto b = testsupport::ReadBytes(p);
  return std::string(b.begin(), b.end());
}

class SzOpen : public testsz::ArchiveSuite {};

TEST_F(SzOpen, FirstVolumeAndVolumeSets) {
  Sh("cd " + D() + " && mkdir -p v && cd v && for n in 001 002 003 004; do echo $n > a.7z.$n; done"
     " && mkdir -p ../m && cp a.7z.001 a.7z.003 a.7z.004 ../m/"
     " && touch b.part1.rar b.part2.rar x.PART01.RAR x.PART07.RAR d.RAR d.r00 one.part1.rar"
     " && printf 'Rar!\\032\\007\\000' > c.001 && echo more > c.002");
  const std::string v = P("v").string() + "/", m = P("m").string() + "/";
  struct Case {
    std::string given, first;
    std::vector<std::string> set;
  };
  const Case cases[] = {
      {v + "a.7z.003", v + "a.7z.001",
       {v + "a.7z.001", v + "a.7z.002", v + "a.7z.003", v + "a.7z.004"}},
      {m + "a.7z.003", m + "a.7z.001", {m + "a.7z.001"}},
      {v + "b.part2.rar", v + "b.part1.rar", {v + "b.part1.rar"}},
      {v + "x.PART07.RAR", v + "x.PART01.RAR", {v + "x.PART01.RAR"}},
      {v + "one.part1.rar", v + "one.part1.rar", {v + "one.part1.rar"}},
      {v + "d.r00", v + "d.RAR", {v + "d.RAR"}},
      {v + "c.001", v + "c.001", {v + "c.001"}},
      {v + "missing.7z.005", v + "missing.7z.005", {v + "missing.7z.005"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string first = first_volume(c.given);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(volume_list(first), c.set);
  }
  EXPECT_TRUE(is_one("1") && is_one("001"));
  EXPECT_FALSE(is_one("") || is_one("011") || is_one("002"));
  EXPECT_EQ(join_dir("", "a"), "a");
  EXPECT_EQ(join_dir("/", "a"), "/a");
  EXPECT_EQ(join_dir("/x", "a"), "/x/a");
}

TEST_F(SzOpen, RealVolumeSetOpensEveryPartInOrder) {
  Sh("cd " + D() + " && mkdir -p vs && cd vs && head -c 350000 /dev/urandom > big && "
     "7z a -bd -v100k set.7z big > /dev/null && ls set.7z.004");
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("vs/set.7z.003").string(), a), TQ_OK);
  const std::string b = P("vs/set.7z.").string();
  EXPECT_EQ(a->volume_paths(),
            (std::vector<std::string>{b + "001", b + "002", b + "003", b + "004"}));
  EXPECT_EQ(a->format(), TQ_FORMAT_7Z);
  EXPECT_TRUE(a->flags & tq::kArchiveMultiVolume);
  ASSERT_EQ(a->items.size(), 1u);
  EXPECT_EQ(a->items[0].path, "big");
  uint64_t total = 0;
  for (const std::string& v : a->volume_paths()) total += fs::file_size(v);
  EXPECT_EQ(a->size, total);
}

TEST_F(SzOpen, CandidatesFromHeadsWithTheRealTable) {
  auto names = [](const std::vector<Cand>& cs) {
    std::vector<std::string> out;
    for (const Cand& c : cs) out.push_back(c.format->name);
    return out;
  };
  // An executable: the self-extractor handlers first, each searching 8 MiB.
  std::vector<Cand> exe = order_candidates("MZ\x90\x00", "", "exe", true);
  ASSERT_GE(exe.size(), 3u);
  std::vector<std::string> want;
  for (const char* n : {"7z", "Rar5", "Rar", "Nsis", "zip"}) {
    const FormatInfo* f = lib().find(n);
    if (f && f->name == n && (f->flags & kFindSignature)) want.push_back(n);
  }
  ASSERT_FALSE(want.empty());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(exe[i].format->name, want[i]);
    EXPECT_EQ(exe[i].max_start, kFindStart);
  }
  for (size_t i = want.size(); i < exe.size(); ++i) EXPECT_EQ(exe[i].max_start, 0u);

  // A 7z signature with a 7z name: the handler alone, at no search distance.
  std::vector<Cand> seven = order_candidates(std::string("7z\xBC\xAF\x27\x1C", 6), "", "7z", false);
  ASSERT_FALSE(seven.empty());
  EXPECT_EQ(seven[0].format->name, "7z");
  EXPECT_EQ(seven[0].max_start, 0u);

  // Both ISO and UDF descriptors: ISO first.
  std::string head(65536, '\0');
  head.replace(0x8001, 5, "CD001");
  head.replace(0x8801, 5, "BEA01");
  head.replace(0x9001, 5, "NSR02");
  std::vector<std::string> disc = names(order_candidates(head, "", "iso", false));
  auto at = [&](const std::string& n) {
    return std::find(disc.begin(), disc.end(), n) - disc.begin();
  };
  ASSERT_LT(at("Iso"), static_cast<long>(disc.size()));
  if (at("Udf") < static_cast<long>(disc.size())) { EXPECT_LT(at("Iso"), at("Udf")); }

  // "Split" and hash handlers never take part outside the executable rule.
  for (const char* ext : {"001", "sha256", "md5"}) {
    for (const std::string& n : names(order_candidates("", "", ext, false))) {
      const FormatInfo* f = lib().find(n);
      EXPECT_NE(n, "Split") << ext;
      EXPECT_FALSE(f->flags & kHashHandler) << ext << " " << n;
    }
  }
  // Old RAR and numbered ZIP pieces by name.
  auto has = [&](const std::vector<std::string>& v, const char* n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  EXPECT_TRUE(has(names(order_candidates("", "", "z01", false)), "zip"));
  EXPECT_TRUE(has(names(order_candidates("", "", "r00", false)), "Rar"));
}

TEST_F(SzOpen, SevenZipBehindAStubNeedsTheSearch) {
  Sh("cd " + D() + " && mkdir -p stub && cd stub && echo inside > f.txt && "
     "7z a -bd a.7z f.txt > /dev/null && (printf 'MZ'; head -c 8388000 /dev/zero) > mz && "
     "(printf 'XY'; head -c 8388000 /dev/zero) > plain && cat mz a.7z > mz.exe && "
     "cat plain a.7z > plain.bin");
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("stub/mz.exe").string(), a), TQ_OK);
  EXPECT_EQ(a->format(), TQ_FORMAT_7Z);
  ASSERT_EQ(a->items.size(), 1u);
  EXPECT_EQ(a->items[0].path, "f.txt");
  EXPECT_EQ(a->flags & (tq::kArchivePrefixData | tq::kArchiveTrailingData |
                        tq::kArchiveModifiable),
            tq::kArchivePrefixData | tq::kArchiveTrailingData);
  std::unique_ptr<tq::Archive> b;
  EXPECT_EQ(OpenFile(P("stub/plain.bin").string(), b), TQ_NOT_ARCHIVE);
}

TEST_F(SzOpen, Bzip2TrailerDecidesTheThreads) {
  Sh("cd " + D() + " && mkdir -p bz && cd bz && head -c 50000 /dev/urandom > x && "
     "bzip2 -k x && cp x.bz2 y.bz2 && echo garbage-after >> y.bz2");
  struct Case {
    const char* file;
    bool one_thread;
  };
  for (Case c : {Case{"bz/x.bz2", false}, Case{"bz/y.bz2", true}}) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(P(c.file).string(), a), TQ_OK);
    EXPECT_EQ(Sz(a).bzip2_one_thread, c.one_thread);
    EXPECT_EQ(a->format(), TQ_FORMAT_BZIP2);
  }
  EXPECT_FALSE(bzip2_clean_trailer("short"));
}

// ----- open attempts -----

struct Answer {
  int calls = 0;
  const char* text = nullptr;  // null declines
};

bool AnswerPassword(void* user, const char*, const char*, int32_t, char* buffer, uint64_t cap,
                    bool*) {
  auto* a = static_cast<Answer*>(user);
  ++a->calls;
  if (!a->text) return false;
  std::snprintf(buffer, cap, "%s", a->text);
  return true;
}

TEST_F(SzOpen, EncryptedHeadersAndTheirPasswords) {
  Sh("cd " + D() + " && mkdir -p enc && cd enc && echo secret > s.txt && "
     "7z a -bd -mhe=on -pright e.7z s.txt > /dev/null");
  const std::string e = P("enc/e.7z").string();
  struct Case {
    const char* what;
    std::string given;
    const char* typed;  // null: the callback declines; "" no callback
    tq_result want;
  };
  const Case cases[] = {
      {"given", "right", "", TQ_OK},
      {"typed", "", "right", TQ_OK},
      {"wrong, no callback", "wrong", "", TQ_BAD_PASSWORD},
      {"declined", "", nullptr, TQ_BAD_PASSWORD},
      {"wrong given, typed right", "wrong", "right", TQ_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer ans{0, c.typed};
    tq_callbacks cb{};
    cb.user = &ans;
    cb.password = AnswerPassword;
    const bool with_cb = !(c.typed && *c.typed == 0);
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(e, a, c.given, with_cb ? &cb : nullptr), c.want);
    if (c.want == TQ_OK) {
      EXPECT_TRUE(a->flags & tq::kArchiveEncryptedList);
      ASSERT_EQ(a->items.size(), 1u);
      EXPECT_EQ(a->items[0].path, "s.txt");
      EXPECT_TRUE(a->passwords.is_proven("right"));
    } else {
      EXPECT_FALSE(a);
    }
  }
  tq_progress cancelled;
  cancelled.cancel = 1;
  std::unique_ptr<tq::Archive> a;
  EXPECT_EQ(OpenFile(e, a, "right", nullptr, &cancelled), TQ_CANCELLED);
  EXPECT_EQ(OpenFile(P("nothing-here.7z").string(), a), TQ_CANNOT_OPEN);
}

TEST_F(SzOpen, OpenCallbackGivesOnlyPlainFilesBeside) {
  Sh("cd " + D() + " && mkdir -p cb && cd cb && echo v > vol.002 && ln -sf vol.002 link && "
     "mkdir -p sub && mkfifo fifo");
  Ref<OpenCallback> cb(new OpenCallback);
  cb->dir = P("cb").string();
  cb->name = "vol.001";
  cb->allow_volumes = true;
  struct Case {
    std::wstring name;
    bool opens;
    bool recorded;
  };
  const Case cases[] = {
      {L"vol.002", true, false}, {L"", false, true},      {L".", false, true},
      {L"..", false, true},      {L"sub/x", false, true}, {std::wstring(L"\0a", 2), false, true},
      {L"link", false, true},    {L"fifo", false, true},  {L"absent", false, false},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    IInStream* s = reinterpret_cast<IInStream*>(1);
    const HRESULT hr = static_cast<IArchiveOpenVolumeCallback*>(cb.get())->GetStream(c.name.c_str(), &s);
    EXPECT_EQ(hr, c.opens ? S_OK : S_FALSE);
    EXPECT_EQ(s != nullptr, c.opens);
    if (s) s->Release();
    if (c.recorded) ++recorded;
    EXPECT_EQ(cb->refused.size(), recorded);
  }
  EXPECT_EQ(cb->opened, std::vector<std::string>{P("cb/vol.002").string()});
  EXPECT_EQ(cb->opened_size, 2u);
  for (int i = 0; i < 20; ++i)
    static_cast<IArchiveOpenVolumeCallback*>(cb.get())->GetStream(L"..", nullptr);
  EXPECT_EQ(cb->refused.size(), recorded) << "a null out pointer is refused before anything";
  for (int i = 0; i < 20; ++i) {
    IInStream* s = nullptr;
    static_cast<IArchiveOpenVolumeCallback*>(cb.get())->GetStream(L"..", &s);
  }
  EXPECT_EQ(cb->refused.size(), OpenCallback::kRefusedMax);

  // From memory the volume face is there, but it never streams.
  Ref<OpenCallback> mem(new OpenCallback);
  mem->dir = P("cb").string();
  mem->in_memory = true;
  Ref<IArchiveOpenVolumeCallback> face = query<IArchiveOpenVolumeCallback>(static_cast<IArchiveOpenCallback*>(mem.get()));
  ASSERT_TRUE(face);
  IInStream* s = nullptr;
  EXPECT_EQ(face->GetStream(L"vol.002", &s), S_FALSE);
  EXPECT_EQ(s, nullptr);
  Ref<OpenCallback> neither(new OpenCallback);
  EXPECT_FALSE(query<IArchiveOpenVolumeCallback>(static_cast<IArchiveOpenCallback*>(neither.get())));

  // Asked without a password: refused, but noted as asked.
  BSTR pw = nullptr;
  EXPECT_EQ(neither->CryptoGetTextPassword(&pw), E_ABORT);
  EXPECT_TRUE(neither->password_asked);
  PROPVARIANT v{};
  neither->size = 77;
  ASSERT_EQ(neither->GetProperty(kpidSize, &v), S_OK);
  EXPECT_EQ(v.uhVal, 77u);
}

// The 7z pre-check on headers the test writes: a signature header pointing at the next
// header, or an unfinished archive whose start header is all zero.
std::string Unfinished(std::string arc) {
  std::fill(arc.begin() + 8, arc.begin() + 32, '\0');
  return arc;
}

TEST_F(SzOpen, SevenZipPreCheckOnWrittenHeaders) {
  using testsz::Num;
  // Encoded header: one LZMA folder unpacking to 2 GiB.
  const std::string encoded = Num(23) + Num(6) + Num(0) + Num(1) + Num(9) + Num(10) + Num(0) +
                              Num(7) + Num(11) + Num(1) + Num(0) + Num(1) + "\x03\x03\x01\x01" +
                              Num(12) + Num(2ull << 30) + Num(0) + Num(0);
  ASSERT_EQ(encoded.substr(0, 2), "\x17\x06");
  // Plain header: 2,000,000 files in 100 bytes.
  std::string files = Num(1) + Num(5) + Num(2000000);
  files.resize(100, '\0');
  const std::string body(10, 'b');
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t max_start;
    bool refused;
  };
  const std::string whole = testsz::Archive(body, encoded);
  const Case cases[] = {
      {"encoded, too large", whole, 0, true},
      {"unfinished, judged by the header at the end", Unfinished(whole), 0, true},
      {"unfinished, the file not ending in 0", Unfinished(whole) + "\x01", 0, false},
      {"2,000,000 files in 100 bytes", testsz::Archive(body, files), 0, true},
      {"behind a stub, no search", "MZ" + std::string(1000, 'z') + whole, 0, false},
      {"behind a stub, searched", "MZ" + std::string(1000, 'z') + whole, kFindStart, true},
      {"a small real header", testsz::Archive("", Num(1) + Num(0)), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<InFileStream> s(InFileStream::open_memory(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(sevenz_refused(s.get(), c.max_start, nullptr, nullptr), c.refused);
    OpenTry t = try_open(*lib().find("7z"), s.get(), c.max_start, false, "x.7z", c.bytes.size(),
                         nullptr, nullptr, true);
    EXPECT_EQ(t.refused, c.refused);
    if (c.refused) {
      EXPECT_FALSE(t.archive) << "nothing is opened";
      EXPECT_EQ(t.result, E_FAIL);
    }
  }
  // Through the archive object: refused gives 7.
  Write(P("huge.7z"), testsz::Archive(body, files));
  std::unique_ptr<tq::Archive> a;
  EXPECT_EQ(OpenFile(P("huge.7z").string(), a), TQ_UNSUPPORTED);
  EXPECT_FALSE(a);
}

// An encoded header of one folder whose single coder is `coder` (flags, id, properties),
// unpacking to 100 bytes.
std::string EncodedHeaderWith(const std::string& coder) {
  using testsz::Num;
  return Num(23) + Num(6) + Num(0) + Num(1) + Num(9) + Num(10) + Num(0) + Num(7) + Num(11) +
         Num(1) + Num(0) + Num(1) + coder + Num(12) + Num(100) + Num(0) + Num(0);
}

// `extra` bytes after the five the decoder reads, which 7-Zip ignores.
std::string LzmaCoder(uint32_t dictionary, size_t extra = 0) {
  return std::string("\x23\x03\x01\x01", 4) + testsz::Num(5 + extra) + "\x5d" +
         testsz::U32(dictionary) + std::string(extra, '\x88');
}
std::string Lzma2Coder(uint8_t prop) {
  return std::string("\x21\x21", 2) + testsz::Num(1) + std::string(1, static_cast<char>(prop));
}
std::string PpmdCoder(uint32_t memory, size_t extra = 0) {
  return std::string("\x23\x03\x04\x01", 4) + testsz::Num(5 + extra) + "\x06" +
         testsz::U32(memory) + std::string(extra, '\x88');
}

TEST(CoderMemory, WhatPropertiesAsk) {
  struct Case {
    const char* what;
    uint64_t method;
    std::string props;
    uint64_t memory;
  };
  const Case cases[] = {
      {"LZMA", 0x030101, "\x5d" + testsz::U32(0x6791c155u), 0x6791c155u},
      {"LZMA, properties cut", 0x030101, "\x5d\x00\x00", 0},
      {"LZMA2 0", 0x21, std::string(1, '\0'), 4096},
      {"LZMA2 24 (16 MiB)", 0x21, "\x18", 16u << 20},
      {"LZMA2 35 (768 MiB)", 0x21, "\x23", 768u << 20},
      {"LZMA2 40", 0x21, "\x28", 0xFFFFFFFFu},
      {"LZMA2 41, invalid", 0x21, "\x29", 0},
      {"PPMd", 0x030401, "\x06" + testsz::U32(1u << 30), 1u << 30},
      {"copy", 0, "", 0},
      {"BZip2", 0x040202, "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tq::sevenz::coder_memory(c.method, reinterpret_cast<const uint8_t*>(c.props.data()),
                                       c.props.size()),
              c.memory)
        << c.what;
}

TEST_F(SzOpen, HeaderCodersAskingTooMuchMemoryAreRefused) {
  const std::string body(10, 'b');
  struct Case {
    const char* what;
    std::string bytes;
    bool refused;
  };
  // A plain header whose additional streams (unpacked while opening) use `coder`.
  auto additional = [](const std::string& coder) {
    using testsz::Num;
    return Num(1) + Num(3) + Num(6) + Num(0) + Num(1) + Num(9) + Num(10) + Num(0) + Num(7) +
           Num(11) + Num(1) + Num(0) + Num(1) + coder + Num(12) + Num(100) + Num(0) + Num(0) +
           Num(0);
  };
  const Case cases[] = {
      {"LZMA header, 1.7 GB dictionary", testsz::Archive(body, EncodedHeaderWith(LzmaCoder(0x6791c155u))),
       true},
      {"LZMA header, 64 MiB dictionary", testsz::Archive(body, EncodedHeaderWith(LzmaCoder(64u << 20))),
       false},
      {"unfinished, LZMA end header, 3.9 GB dictionary",
       Unfinished(testsz::Archive(body, EncodedHeaderWith(LzmaCoder(0xeb001000u)))), true},
      {"LZMA2 header, 768 MiB dictionary", testsz::Archive(body, EncodedHeaderWith(Lzma2Coder(35))),
       true},
      {"LZMA2 header, 512 MiB dictionary", testsz::Archive(body, EncodedHeaderWith(Lzma2Coder(34))),
       false},
      {"PPMd header, 1 GiB model", testsz::Archive(body, EncodedHeaderWith(PpmdCoder(1u << 30))), true},
      {"LZMA header, 3.2 GB dictionary in 103 property bytes",
       testsz::Archive(body, EncodedHeaderWith(LzmaCoder(0xc1559105u, 98))), true},
      {"LZMA header, 64 MiB dictionary in 103 property bytes",
       testsz::Archive(body, EncodedHeaderWith(LzmaCoder(64u << 20, 98))), false},
      {"unfinished, LZMA end header, 3.2 GB dictionary in 103 property bytes",
       Unfinished(testsz::Archive(body, EncodedHeaderWith(LzmaCoder(0xc1559105u, 98)))), true},
      {"PPMd header, 1 GiB model in 70 property bytes",
       testsz::Archive(body, EncodedHeaderWith(PpmdCoder(1u << 30, 65))), true},
      {"additional streams, LZMA 1.7 GB", testsz::Archive(body, additional(LzmaCoder(0x6791c155u))),
       true},
      {"additional streams, LZMA 1 MiB", testsz::Archive(body, additional(LzmaCoder(1u << 20))),
       false},
      {"additional streams, LZMA 1.7 GB in 103 property bytes",
       testsz::Archive(body, additional(LzmaCoder(0x6791c155u, 98))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<InFileStream> s(InFileStream::open_memory(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(sevenz_refused(s.get(), 0, nullptr, nullptr), c.refused);
  }
  // The fuzz finding: an unfinished archive whose end header's own LZMA coder asks for
  // gigabytes. Refused (7) before the library sees it.
  const fs::path found =
      testsupport::SourceDir() / "fuzz/corpus/tq_sz_open/found_7z_header_dictionary.7z";
  const std::string bytes = Read(found);
  ASSERT_EQ(bytes.size(), 578u);
  Ref<InFileStream> s(
      InFileStream::open_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  OpenTry t = try_open(*lib().find("7z"), s.get(), 0, false, "x.7z", bytes.size(), nullptr,
                       nullptr, true);
  EXPECT_TRUE(t.refused);
  EXPECT_FALSE(t.archive);
  std::unique_ptr<tq::Archive> a;
  EXPECT_EQ(OpenFile(found.string(), a), TQ_UNSUPPORTED);
  EXPECT_FALSE(a);
}

TEST_F(SzOpen, LzmaSwfAskingTooMuchMemoryIsRefused) {
  // "ZWS", version, declared length, packed length, LZMA properties.
  auto zws = [](uint32_t length, uint32_t dictionary) {
    return "ZWS\x0a" + testsz::U32(length) + testsz::U32(100) + "\x5d" + testsz::U32(dictionary) +
           std::string(100, '\0');
  };
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t buffer;
  };
  const Case cases[] = {
      {"dictionary cut to the length", zws(100, 0xC0000000u), 100},
      {"small dictionary, huge length", zws(0xF0000000u, 1u << 20), 1u << 20},
      {"both huge", zws(0x8b1f088bu, 0xbd690002u), 0x8b1f088bu},
      {"zlib SWF", "CWS\x0a" + std::string(40, '\x7f'), 0},
      {"cut short", "ZWS\x0a\x01", 0},
  };
  for (const Case& c : cases) {
    Ref<InFileStream> s(InFileStream::open_memory(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(swf_lzma_buffer(s.get()), c.buffer) << c.what;
  }
  // Found by fuzzing: the decoder would allocate 2.3 GB before reading a byte.
  const fs::path found =
      testsupport::SourceDir() / "fuzz/corpus/tq_sz_read/found_swf_lzma_dictionary.swf";
  std::unique_ptr<tq::Archive> a;
  EXPECT_EQ(OpenFile(found.string(), a), TQ_UNSUPPORTED);
  EXPECT_FALSE(a);
}

// The bare LZMA handlers allocate the header's whole dictionary before the first byte, even
// for a stream whose header says it unpacks to 100 bytes.
TEST_F(SzOpen, BareLzmaAskingTooMuchMemoryIsRefused) {
  auto lzma = [](uint32_t dictionary, uint64_t size) {
    return "\x5d" + testsz::U32(dictionary) + testsz::U64(size) + std::string(200, '\0');
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool filter_byte;
    uint64_t buffer;
  };
  const Case cases[] = {
      {"huge dictionary, small size", lzma(0xFFFFFFFFu, 100), false, 0xFFFFFFFFu},
      {"size unknown", lzma(1u << 24, ~uint64_t(0)), false, 1u << 24},
      {"after the filter byte", "\x01" + lzma(0xC0000000u, 100), true, 0xC0000000u},
      {"cut short", "\x5d\x00\x00", false, 0},
  };
  for (const Case& c : cases) {
    Ref<InFileStream> s(InFileStream::open_memory(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(lzma_alone_buffer(s.get(), c.filter_byte), c.buffer) << c.what;
  }
  Sh("cd " + D() + " && printf 'small and plain' | xz --format=lzma > plain.lzma");
  testsupport::WriteText(P("huge.lzma"), lzma(0xFFFFFFFFu, 100));
  testsupport::WriteText(P("huge.lzma86"), std::string(1, 0) + lzma(0xFFFFFFFFu, 100));
  for (const char* name : {"huge.lzma", "huge.lzma86"}) {
    std::unique_ptr<tq::Archive> a;
    EXPECT_EQ(OpenFile(P(name).string(), a), TQ_UNSUPPORTED) << name;
    EXPECT_FALSE(a) << name;
  }
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("plain.lzma").string(), a), TQ_OK);
  EXPECT_EQ(Sz(a).arc_format->name, "lzma");
}

// ----- nesting and compressed tar -----

TEST_F(SzOpen, CompressedTarAndNestedLevels) {
  Sh("cd " + D() + " && mkdir -p nest/t && cd nest && echo one > t/a.txt && echo two > t/b.txt && "
     "tar cf plain.tar -C t a.txt b.txt && tar czf x.tar.gz -C t a.txt b.txt && "
     "tar cjf x.tar.bz2 -C t a.txt b.txt && tar cJf x.tar.xz -C t a.txt b.txt && "
     "tar --zstd -cf x.tar.zst -C t a.txt b.txt && cp x.tar.gz x.tgz && "
     "gzip -c t/a.txt > a.txt.gz && zstd -q -c t/a.txt > a.txt.zst && "
     "7z a -bd inner.7z t/a.txt > /dev/null && zip -q -0 mid.zip inner.7z && gzip -c mid.zip > outer.zip.gz");
  struct Case {
    const char* file;
    tq_format format;
    const char* name;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"plain.tar", TQ_FORMAT_TAR, "tar", {"a.txt", "b.txt"}},
      {"x.tar.gz", TQ_FORMAT_TAR_GZIP, "tar.gz", {"a.txt", "b.txt"}},
      {"x.tgz", TQ_FORMAT_TAR_GZIP, "tar.gz", {"a.txt", "b.txt"}},
      {"x.tar.bz2", TQ_FORMAT_TAR_BZIP2, "tar.bz2", {"a.txt", "b.txt"}},
      {"x.tar.xz", TQ_FORMAT_TAR_XZ, "tar.xz", {"a.txt", "b.txt"}},
      {"x.tar.zst", TQ_FORMAT_TAR_ZSTD, "tar.zst", {"a.txt", "b.txt"}},
      {"a.txt.gz", TQ_FORMAT_GZIP, "gzip", {"a.txt"}},
      {"a.txt.zst", TQ_FORMAT_ZSTD, "zstd", {"a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(P(std::string("nest/") + c.file).string(), a), TQ_OK);
    EXPECT_EQ(a->format(), c.format);
    EXPECT_EQ(a->format_name(), c.name);
    std::vector<std::string> paths;
    for (const tq::Item& it : a->items) paths.push_back(it.path);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(a->volume_paths(), std::vector<std::string>{P(std::string("nest/") + c.file).string()});
    EXPECT_FALSE(a->flags & tq::kArchiveDamaged);
  }
  // A gzip of a zip of a 7z: the library's gzip and zip handlers name no main entry, so
  // only the compressed-tar look inside is made, and the zip stays the gzip's one entry.
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("nest/outer.zip.gz").string(), a), TQ_OK);
  tq::SevenZipArchive& s = Sz(a);
  EXPECT_EQ(s.arc_format->name, "gzip");
  EXPECT_TRUE(s.enclosing.empty());
  EXPECT_FALSE(s.decoded) << "not a tar: the decoded stream is not kept";
  ASSERT_EQ(a->items.size(), 1u);
  EXPECT_EQ(a->items[0].path, "mid.zip");
  EXPECT_EQ(a->format(), TQ_FORMAT_GZIP);

  EXPECT_EQ(compressed_tar_name("lzip"), "tar.lz");
  EXPECT_EQ(compressed_tar_name("Z"), "tar.Z");
  EXPECT_EQ(compressed_tar_name("LZ4"), "tar.lz4");
  EXPECT_EQ(compressed_tar_name("lzma86"), "tar.lzma");
}

TEST_F(SzOpen, TarFollowedByZerosOrAnotherHeader) {
  Sh("cd " + D() + " && mkdir -p tz/t && cd tz && echo one > t/a.txt && "
     "tar cf a.tar -C t a.txt && cp a.tar zeros.tar && head -c 10240 /dev/zero >> zeros.tar && "
     "tar cf b.tar -C t a.txt && cat a.tar b.tar > two.tar && "
     "cp a.tar junk.tar && head -c 1100000 /dev/urandom >> junk.tar");
  struct Case {
    const char* file;
    uint32_t set, clear;
  };
  const Case cases[] = {
      {"tz/a.tar", tq::kArchiveModifiable, tq::kArchiveDamaged | tq::kArchiveTrailingData},
      {"tz/zeros.tar", tq::kArchiveModifiable, tq::kArchiveDamaged | tq::kArchiveTrailingData},
      {"tz/junk.tar", tq::kArchiveTrailingData, tq::kArchiveModifiable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(P(c.file).string(), a), TQ_OK);
    EXPECT_EQ(a->flags & c.set, c.set);
    EXPECT_EQ(a->flags & c.clear, 0u);
  }
  // The tar handler itself may read on past the first end; when it stops there, the header
  // after it marks the listing.
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("tz/two.tar").string(), a), TQ_OK);
  if (a->items.size() == 1) {
    EXPECT_EQ(a->flags & (tq::kArchiveDamaged | tq::kArchiveTrailingData),
              tq::kArchiveDamaged | tq::kArchiveTrailingData);
    EXPECT_FALSE(a->flags & tq::kArchiveModifiable);
  }
}

TEST_F(SzOpen, FailedOpenLeavesThePointer) {
  Write(P("noise.bin"), testsz::Pattern(3000));
  Sh("cd " + D() + " && echo k > k.txt && tar cf keep.tar k.txt");
  std::unique_ptr<tq::Archive> keep;
  ASSERT_EQ(OpenFile(P("keep.tar").string(), keep), TQ_OK);
  tq::Archive* before = keep.get();
  EXPECT_EQ(OpenFile(P("noise.bin").string(), keep), TQ_NOT_ARCHIVE);
  EXPECT_EQ(keep.get(), before);
}

}  // namespace
