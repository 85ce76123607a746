// ZIP records as the writer lays them down, checked byte by byte where the layout matters
// and always against real readers: unzip, zipinfo, 7z and Python's zipfile.
#include "tq/zip/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"
#include "tq/core/platform.h"
#include "tq/core/time_convert.h"
#include "tq/core/volume_writer.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/ops/deflater.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/zip/zip_archive.h"

namespace {

using testsupport::Quote;
using testsupport::ReadBytes;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr int64_t kTime = 1700000000;  // 2023-11-14
constexpr uint32_t kFile = S_IFREG | 0644;

// An archive being written into one file.
struct Writing {
  // Order matters here: watch points into env's report, and the writer is built on volumes and
  // env. Members are destroyed in reverse, so zip goes first and what it uses outlives it.
  tq::OpEnv env{nullptr, nullptr, nullptr};
  tq::FailureWatch watch{&env.report->error_number};
  tq::OutputPlace place;
  tq::VolumeWriter volumes;
  std::unique_ptr<tq::ZipWriter> zip;
  fs::path path;

  explicit Writing(const fs::path& p, const tq::ZipWriteOptions& options = {}) : path(p) {
    int error = 0;
    EXPECT_EQ(place.prepare(p.string(), false, tq::OutputMode::New, error), TQ_OK);
    EXPECT_EQ(volumes.open(place, 0), TQ_OK);
    zip = std::make_unique<tq::ZipWriter>(volumes, options, env);
  }
  // The directory must be written before the volumes are placed. When finish fails, commit isn't
  // called and no archive appears at the path.
  bool Commit() { return zip->finish() && volumes.commit() == TQ_OK; }
};

// Gives the writer just the name and the kind of an entry; the other fields keep their defaults,
// and time and mode are passed separately.
tq::InputEntry Named(const std::string& name, bool folder = false) {
  tq::InputEntry e;
  e.archive_name = name;
  e.is_dir = folder;
  return e;
}

void AddFolder(tq::ZipWriter& z, const std::string& name, int64_t mtime = kTime,
               uint32_t mode = S_IFDIR | 0755) {
  // The three calls share the writer's current record: it is filled, its header is written, then
  // it joins the list for the directory. The ASSERT leaves only this helper, so the calling test
  // runs on after a failure.
  z.fill_record(Named(name, true), mtime, mode);
  ASSERT_TRUE(z.write_folder_header());
  z.append_record();
}

// An entry whose data is ready before its header, as the workers hand it over.
void AddKnown(tq::ZipWriter& z, const std::string& name, const std::vector<uint8_t>& data,
              uint16_t method, int64_t mtime = kTime, uint32_t mode = kFile) {
  z.fill_record(Named(name), mtime, mode);
  // Stored entries write this copy as it is. For method 8 it becomes the deflater's output, and
  // its size after the run is the packed size that goes into the header.
  std::vector<uint8_t> packed = data;
  if (method == 8) {
    tq::Deflater d(6);
    ASSERT_TRUE(d.run(data.data(), data.size(), nullptr, 0, true, packed));
  }
  ASSERT_TRUE(z.write_local_header(method, tqtest::Crc32(data), packed.size(), data.size(), true));
  ASSERT_TRUE(z.write_data(packed.data(), packed.size()));
  z.append_record();
}

// An entry written block by block while its sizes are not known yet.
void AddStreamed(tq::ZipWriter& z, const std::string& name, const std::vector<uint8_t>& data,
                 uint16_t method, bool force_zip64 = false, int64_t mtime = kTime) {
  struct stat st = {};
  st.st_mtim.tv_sec = mtime;
  st.st_mode = kFile;
  // The data size passed here is the expected size, from which the writer decides whether the
  // header needs ZIP64 room; force_zip64 asks for that room even when the entry is small.
  ASSERT_TRUE(z.begin_stream(Named(name), st, data.size(), method, force_zip64));
  tq::Deflater d(6);
  const size_t block = 65536;
  // There is no loop condition, so empty data still gets one pass with n = 0 and last set, which
  // ends the deflate stream properly. The 300,004-byte text takes five passes: four of 65,536
  // bytes and one of 37,860.
  for (size_t off = 0;; off += block) {
    const size_t n = std::min(block, data.size() - off);
    const bool last = off + n >= data.size();
    // The plain bytes are reported before the packed ones are written, since the CRC and the plain
    // size come from here while stream_output sees only what goes into the archive.
    z.stream_input(data.data() + off, n);
    std::vector<uint8_t> out(data.begin() + off, data.begin() + off + n);
    if (method == 8) {
      // Deflate can refer back 32 KiB, so each block gets the plain bytes before it as a
      // dictionary: none for the first, 32,768 for later ones. The blocks then join into one
      // stream.
      const size_t dict = std::min<size_t>(off, 32768);
      ASSERT_TRUE(d.run(data.data() + off, n, data.data() + off - dict, dict, last, out));
    }
    ASSERT_TRUE(z.stream_output(out.data(), out.size()));
    if (last) break;
  }
  // The sizes and the CRC are settled here, so the record is complete only after this call and
  // must not be appended earlier.
  ASSERT_TRUE(z.end_stream());
  z.append_record();
}

// What Python's zipfile reads of an archive; with "test" it also reads every entry back
// and checks its CRC.
nlohmann::json PythonView(const fs::path& zip, const std::string& password = "",
                          bool test = true, const std::string& only = "",
                          size_t listed = SIZE_MAX) {
  // The arguments are, in order, the archive, the password, whether to test, an entry to read, and
  // how many entries to list. The made value puts the system byte above the version byte, as the
  // record stores it. The count covers the whole directory even when few entries are listed.
  static const char kScript[] = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
if sys.argv[2]: z.setpassword(sys.argv[2].encode())
out = {"comment": len(z.comment), "count": len(z.infolist()), "entries": []}
for i in z.infolist()[:int(sys.argv[5])]:
    out["entries"].append(dict(name=i.filename, flags=i.flag_bits, method=i.compress_type,
        extra=i.extra.hex(), ext=i.external_attr, made=i.create_version | i.create_system << 8,
        needed=i.extract_version, offset=i.header_offset, crc=i.CRC, size=i.file_size,
        packed=i.compress_size))
if sys.argv[3] == "1": out["bad"] = z.testzip()
if sys.argv[4]: out["read"] = len(z.read(sys.argv[4]))
print(json.dumps(out))
)";
  // The default of SIZE_MAX is cut to 1,000,000, still far above the 65,535 entries of the largest
  // archive here. Passing 0 keeps the output short when only the count matters.
  auto r = testsupport::Run("/usr/bin/python3 -c " + Quote(kScript) + " " + Quote(zip.string()) +
                            " " + Quote(password) + " " + (test ? "1" : "0") + " " + Quote(only) + " " +
                            std::to_string(std::min<size_t>(listed, 1000000)));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The failed expectation above already fails the test; the empty object only keeps the parser
  // from throwing on an error message.
  if (r.exitCode != 0) return nlohmann::json::object();
  return nlohmann::json::parse(r.output);
}

// unzip, zip -T, zipinfo and 7z accept the archive (or the one entry named).
void ExpectToolsAccept(const fs::path& zip, const std::string& password = "",
                       bool unzip_reads = true, const std::string& only = "") {
  // With a name given, unzip and 7z read just that entry, which spares reading the 4 GiB one.
  // zipinfo still goes through the whole directory.
  const std::string z = Quote(zip.string()) + (only.empty() ? "" : " " + Quote(only));
  if (unzip_reads) {
    auto u = testsupport::Run("unzip -t " + (password.empty() ? "" : "-P " + Quote(password) + " ") + z);
    EXPECT_EQ(u.exitCode, 0) << u.output;
    EXPECT_NE(u.output.find("No errors detected"), std::string::npos) << u.output;
    // zip -T tests a whole archive and is given no password here, so it runs only for plain
    // archives that are checked in full.
    if (password.empty() && only.empty()) {
      auto t = testsupport::Run("zip -T " + Quote(zip.string()));
      EXPECT_EQ(t.exitCode, 0) << t.output;
    }
  }
  auto info = testsupport::Run("zipinfo -v " + Quote(zip.string()) + " > /dev/null");
  EXPECT_EQ(info.exitCode, 0) << info.output;
  auto s = testsupport::Run("7z t " + (password.empty() ? "" : "-p" + Quote(password) + " ") + z);
  EXPECT_EQ(s.exitCode, 0) << s.output;
  EXPECT_NE(s.output.find("Everything is Ok"), std::string::npos) << s.output;
}

// Bytes of a file from an offset (from the end when negative), without reading it all.
std::vector<uint8_t> Slice(const fs::path& p, int64_t at, size_t n) {
  std::ifstream in(p, std::ios::binary);
  // A negative offset counts back from the end, so Slice(p, -98, 98) is the last 98 bytes. A file
  // shorter than asked leaves the stream in a failed state, which the check below reports.
  in.seekg(at, at < 0 ? std::ios::end : std::ios::beg);
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  EXPECT_TRUE(in.good());
  return out;
}
std::vector<uint8_t> Tail(const fs::path& p, size_t n) { return Slice(p, -static_cast<int64_t>(n), n); }

std::string Hex(const std::vector<uint8_t>& b) { return tqtest::ToHex(b.data(), b.size()); }

uint64_t LeAt(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  // Goes from the highest byte down, so the bytes 50 4B 03 04 give 0x04034B50. Up to 8 bytes fit
  // the result.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

// Bytes of the little-endian values given as (value, width) pairs.
std::vector<uint8_t> Le(std::initializer_list<std::pair<uint64_t, int>> fields) {
  std::vector<uint8_t> out;
  // The lowest byte comes first: the pair {0x5455, 2} gives 55 54. Lists of such pairs let a test
  // write out a record as its layout reads.
  for (auto [v, n] : fields)
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

std::vector<uint8_t> NtfsField(uint64_t filetime) {
  // The length of 32 covers 4 reserved bytes, a tag and its size of 2 bytes each, and three 8-byte
  // times. Modified, accessed and created all get the same time.
  return Le({{0x000A, 2}, {32, 2}, {0, 4}, {1, 2}, {24, 2}, {filetime, 8}, {filetime, 8}, {filetime, 8}});
}

TEST(ZipRecords, TimeFieldAndFiletimeClamp) {
  struct Case {
    int64_t mtime;
    std::vector<uint8_t> extra;
  };
  // Times from 1 to 0x7FFFFFFF take the 9-byte Unix field; others need the NTFS field, in 100 ns
  // steps since 1601. For -1 that is (11644473600 - 1) * 10000000 = 116444735990000000. Earlier
  // than 1601 becomes 0. Second 910692730085 gives 9223372036850000000, the last whole second that
  // fits a signed 64-bit number, and anything later stays there.
  const Case cases[] = {
      {1, Le({{0x5455, 2}, {5, 2}, {1, 1}, {1, 4}})},
      {kTime, Le({{0x5455, 2}, {5, 2}, {1, 1}, {kTime, 4}})},
      {0x7FFFFFFF, Le({{0x5455, 2}, {5, 2}, {1, 1}, {0x7FFFFFFF, 4}})},
      {0, NtfsField(116444736000000000ULL)},
      {-1, NtfsField(116444735990000000ULL)},
      {0x80000000LL, NtfsField(116444736000000000ULL + 0x80000000ULL * 10000000)},
      {-11644473600, NtfsField(0)},
      {-11644473601, NtfsField(0)},
      {INT64_MIN, NtfsField(0)},
      {910692730085, NtfsField(9223372036850000000ULL)},
      {910692730086, NtfsField(9223372036850000000ULL)},
      {INT64_MAX, NtfsField(9223372036850000000ULL)},
  };
  TempDir dir;
  Writing w(dir / "times.zip");
  // The entries are added in the order of the cases, so index i means the same entry in the cases,
  // the records and Python's list.
  for (size_t i = 0; i < std::size(cases); ++i)
    AddKnown(*w.zip, "t" + std::to_string(i), tqtest::Bytes("x"), 0, cases[i].mtime);
  ASSERT_TRUE(w.Commit());
  ExpectToolsAccept(w.path);
  nlohmann::json view = PythonView(w.path);
  ASSERT_EQ(view["entries"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mtime);
    // Python reports the extra area of the directory record, so the comparison covers the whole
    // area: a second field beside the time would fail it.
    EXPECT_EQ(view["entries"][i]["extra"], Hex(cases[i].extra));
    EXPECT_EQ(w.zip->records()[i].dos_time, tq::unix_to_dos(cases[i].mtime));
  }
}

TEST(ZipRecords, AttributesNamesAndFlags) {
  struct Case {
    const char* what;
    std::string name;
    bool folder;
    uint32_t mode;
    std::string stored;
    uint16_t flags;
    uint32_t external;
  };
  // The mode sits in the upper 16 bits, with the DOS bits below: 1 when nobody may write, 0x10 for
  // a folder, 0x11 for both. Flag 0x0800 says that a name is UTF-8. Only the Hangul name sets it,
  // since plain ASCII needs no flag and the byte FF isn't valid UTF-8.
  const Case cases[] = {
      {"plain file", "plain.txt", false, S_IFREG | 0644, "plain.txt", 0, (S_IFREG | 0644u) << 16},
      {"read-only file", "ro.txt", false, S_IFREG | 0444, "ro.txt", 0, (S_IFREG | 0444u) << 16 | 1},
      {"folder", "dir", true, S_IFDIR | 0755, "dir/", 0, (S_IFDIR | 0755u) << 16 | 0x10},
      {"read-only folder", "dir/ro", true, S_IFDIR | 0555, "dir/ro/", 0,
       (S_IFDIR | 0555u) << 16 | 0x11},
      {"Hangul", "\xed\x95\x9c\xea\xb8\x80.txt", false, kFile, "\xed\x95\x9c\xea\xb8\x80.txt",
       0x0800, kFile << 16},
      {"invalid UTF-8", "bad\xff.txt", false, kFile, "bad\xff.txt", 0, kFile << 16},
      {"executable", "run.sh", false, S_IFREG | 0755, "run.sh", 0, (S_IFREG | 0755u) << 16},
  };
  TempDir dir;
  Writing w(dir / "attrs.zip");
  for (const Case& c : cases) {
    // Folder names are passed without a slash, and the expected stored names end in one: the
    // writer adds it, and readers know a folder by it.
    if (c.folder) AddFolder(*w.zip, c.name, kTime, c.mode);
    else AddKnown(*w.zip, c.name, tqtest::Bytes("data"), 8, kTime, c.mode);
  }
  ASSERT_TRUE(w.Commit());
  ExpectToolsAccept(w.path);
  nlohmann::json view = PythonView(w.path);
  ASSERT_EQ(view["entries"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const tq::ZipWriter::CdRec& r = w.zip->records()[i];
    EXPECT_EQ(r.name, c.stored);
    const nlohmann::json& e = view["entries"][i];
    EXPECT_EQ(e["flags"], c.flags);
    EXPECT_EQ(e["ext"], c.external);
    // The upper byte, 3, stands for Unix, which tells readers to take the mode from the external
    // attributes; the lower byte, 63, is version 6.3.
    EXPECT_EQ(e["made"], 0x033F);
    EXPECT_EQ(e["needed"], 20);
    EXPECT_EQ(e["method"], c.folder ? 0 : 8);
    // Without the flag Python decodes names with an old code page, so the byte FF would come back
    // as another character. The stored bytes were already compared through the record above.
    if (c.flags & 0x0800) {
      EXPECT_EQ(e["name"], c.stored);
    }
  }
  // unzip restores the Unix modes it reads from the external attributes.
  auto listing = testsupport::Run("zipinfo " + Quote(w.path.string()));
  // The first pattern must come from ro.txt and the second from dir/, so both a file's and a
  // folder's permissions are shown to arrive.
  EXPECT_NE(listing.output.find("-r--r--r--"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("drwxr-xr-x"), std::string::npos) << listing.output;
}

// Where the local header of the entry at that index begins, and its fields.
struct Local {
  // The sizes are the raw 32-bit fields. In an entry with a ZIP64 field they read 0xFFFFFFFF and
  // the real values are in extra.
  uint16_t needed, flags, method;
  uint32_t crc;
  uint64_t packed, size;
  std::vector<uint8_t> extra;
  uint64_t data_at;
};

Local LocalAt(const std::vector<uint8_t>& b, uint64_t at) {
  EXPECT_EQ(LeAt(b, at, 4), 0x04034B50u);
  Local l;
  l.needed = LeAt(b, at + 4, 2);
  l.flags = LeAt(b, at + 6, 2);
  l.method = LeAt(b, at + 8, 2);
  l.crc = LeAt(b, at + 14, 4);
  l.packed = LeAt(b, at + 18, 4);
  l.size = LeAt(b, at + 22, 4);
  // The name and the extra area follow the 30 fixed bytes. For "streamed-zip64" that is 14 bytes
  // of name and 29 of extra, so its data starts 73 bytes after the header.
  const uint64_t n = LeAt(b, at + 26, 2), e = LeAt(b, at + 28, 2);
  l.extra.assign(b.begin() + at + 30 + n, b.begin() + at + 30 + n + e);
  l.data_at = at + 30 + n + e;
  return l;
}

TEST(ZipRecords, StreamedAndKnownEntriesReadBack) {
  const std::vector<uint8_t> text = tqtest::Bytes(std::string(300000, 'a') + "tail");
  std::vector<uint8_t> mixed = tqtest::PseudoRandom(200000, 9);
  // Setting every third byte to the same letter lets random data shrink a little, so deflate has
  // real work to do without collapsing the entry as it does the long run of letters.
  for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = 'z';
  struct Case {
    const char* name;
    const std::vector<uint8_t>* data;
    uint16_t method;
    bool streamed, zip64;
  };
  const std::vector<uint8_t> empty;
  // The same two contents go through both ways of writing, in each method and with ZIP64 room
  // forced or not, so a difference between the paths can be traced to one setting.
  const Case cases[] = {
      {"known-stored", &mixed, 0, false, false},
      {"known-deflated", &text, 8, false, false},
      {"streamed-stored", &mixed, 0, true, false},
      {"streamed-deflated", &text, 8, true, false},
      {"streamed-deflated-mixed", &mixed, 8, true, false},
      {"streamed-zip64", &text, 8, true, true},
      {"streamed-zip64-stored", &mixed, 0, true, true},
      {"streamed-empty", &empty, 8, true, false},
  };
  TempDir dir;
  Writing w(dir / "entries.zip");
  for (const Case& c : cases) {
    if (c.streamed) AddStreamed(*w.zip, c.name, *c.data, c.method, c.zip64);
    else AddKnown(*w.zip, c.name, *c.data, c.method);
  }
  ASSERT_TRUE(w.Commit());
  ExpectToolsAccept(w.path);
  nlohmann::json view = PythonView(w.path);
  EXPECT_TRUE(view["bad"].is_null()) << view.dump();
  const std::vector<uint8_t> bytes = ReadBytes(w.path);
  const auto& records = w.zip->records();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const tq::ZipWriter::CdRec& r = records[i];
    EXPECT_EQ(r.crc, tqtest::Crc32(*c.data));
    EXPECT_EQ(r.size, c.data->size());
    Local l = LocalAt(bytes, r.header_offset);
    // Bit 3 would announce a data descriptor after the data. Unencrypted streamed entries have
    // their header filled in afterwards instead, so a reader finds the CRC and the sizes at the
    // front.
    EXPECT_EQ(l.flags & 0x0008, 0) << "no data descriptor";
    EXPECT_EQ(l.method, c.method);
    EXPECT_EQ(l.crc, r.crc) << "completed after the data";
    // The version needed follows the features used: 45 for a ZIP64 field, otherwise 20 for deflate
    // and 10 for stored data.
    EXPECT_EQ(l.needed, c.zip64 ? 45 : c.method == 8 ? 20 : 10);
    const uint64_t next = i + 1 < records.size() ? records[i + 1].header_offset : bytes.size();
    // The last entry is left out because the directory follows it, not another local header.
    if (i + 1 < records.size()) {
      EXPECT_EQ(l.data_at + r.packed_size, next) << "nothing after the data";
    }
    if (c.zip64) {
      EXPECT_EQ(l.packed, 0xFFFFFFFFu);
      EXPECT_EQ(l.size, 0xFFFFFFFFu);
      // The ZIP64 field takes 20 bytes: id and length, then the plain size before the packed size.
      // The time field comes after it, at offset 20.
      EXPECT_EQ(Hex(std::vector<uint8_t>(l.extra.begin(), l.extra.begin() + 20)),
                Hex(Le({{1, 2}, {16, 2}, {r.size, 8}, {r.packed_size, 8}})));
      EXPECT_EQ(view["entries"][i]["extra"], Hex(std::vector<uint8_t>(l.extra.begin() + 20, l.extra.end())))
          << "the central record carries no ZIP64 field for small sizes";
    } else {
      EXPECT_EQ(l.packed, r.packed_size);
      EXPECT_EQ(l.size, r.size);
    }
  }
}

TEST(ZipRecords, StreamedZipCrypto) {
  const std::vector<uint8_t> text = tqtest::Bytes(std::string(100000, 'q') + "end");
  tq::ZipWriteOptions options;
  options.password = "s3cret";
  options.encryption = 2;
  TempDir dir;
  Writing w(dir / "zipcrypto.zip", options);
  AddStreamed(*w.zip, "deflated.txt", text, 8);
  AddStreamed(*w.zip, "stored.txt", text, 0);
  AddStreamed(*w.zip, "zip64.txt", text, 8, true);
  // The folder also gives the third file a following record, which the check of where its
  // descriptor ends reads as records[i + 1].
  AddFolder(*w.zip, "folder");
  ASSERT_TRUE(w.Commit());
  ExpectToolsAccept(w.path, "s3cret");
  nlohmann::json view = PythonView(w.path, "s3cret");
  EXPECT_TRUE(view["bad"].is_null()) << view.dump();
  const std::vector<uint8_t> bytes = ReadBytes(w.path);
  const auto& records = w.zip->records();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(records[i].name);
    const tq::ZipWriter::CdRec& r = records[i];
    Local l = LocalAt(bytes, r.header_offset);
    // 0x0009 is bit 0 for encryption and bit 3 for the descriptor. The 12-byte encryption header
    // goes out before the data, when the CRC isn't known yet, so its check byte can't be taken
    // from the CRC.
    EXPECT_EQ(l.flags, 0x0009);
    EXPECT_EQ(r.flags, 0x0009);
    EXPECT_EQ(l.crc, 0u) << "the descriptor carries it";
    // The header's check byte is the high byte of the time word, as bit 3 requires.
    std::vector<uint8_t> header(bytes.begin() + l.data_at, bytes.begin() + l.data_at + 12);
    tq::ZipCrypto keys;
    keys.init("s3cret");
    EXPECT_TRUE(keys.check_header(header.data(), static_cast<uint8_t>(r.dos_time >> 8)));
    const bool zip64 = i == 2;
    // The descriptor starts right after the packed data: a signature, the CRC, then the packed and
    // the plain size. With 4-byte sizes it has 16 bytes; with the 8-byte sizes of a ZIP64 entry it
    // has 24.
    const uint64_t at = l.data_at + r.packed_size;
    EXPECT_EQ(LeAt(bytes, at, 4), 0x08074B50u);
    EXPECT_EQ(LeAt(bytes, at + 4, 4), r.crc);
    EXPECT_EQ(LeAt(bytes, at + 8, zip64 ? 8 : 4), r.packed_size);
    EXPECT_EQ(LeAt(bytes, at + (zip64 ? 16 : 12), zip64 ? 8 : 4), r.size);
    EXPECT_EQ(at + (zip64 ? 24 : 16), records[i + 1].header_offset);
    if (i == 1) {
      // 100,003 bytes of text and the 12-byte encryption header make 100,015. The packed size
      // includes that header but not the descriptor.
      EXPECT_EQ(r.packed_size, text.size() + 12) << "stored: the header and the data";
    }
  }
  EXPECT_EQ(records[3].flags, 0) << "folders are never encrypted";
  auto wrong = testsupport::Run("unzip -t -P wrong " + Quote(w.path.string()));
  EXPECT_NE(wrong.exitCode, 0);
}

TEST(ZipRecords, StreamedAes) {
  const std::vector<uint8_t> text = tqtest::Bytes(std::string(70000, 'w') + "end");
  struct Case {
    uint32_t encryption;
    uint8_t strength;
  };
  // The strength byte is 1, 2 or 3 for AES with 128, 192 or 256 bits. The value 9 shows that a
  // number outside the others also ends up at 3.
  for (const Case& c : {Case{1, 3}, Case{3, 1}, Case{4, 2}, Case{9, 3}}) {
    SCOPED_TRACE(c.encryption);
    tq::ZipWriteOptions options;
    options.password = "pa55";
    options.encryption = c.encryption;
    TempDir dir;
    Writing w(dir / "aes.zip", options);
    AddStreamed(*w.zip, "deflated.txt", text, 8);
    AddStreamed(*w.zip, "stored.txt", text, 0);
    AddStreamed(*w.zip, "zip64.txt", text, 8, true);
    ASSERT_TRUE(w.Commit());
    ExpectToolsAccept(w.path, "pa55", false);
    auto wrong = testsupport::Run("7z t -pwrong " + Quote(w.path.string()));
    EXPECT_NE(wrong.exitCode, 0) << wrong.output;
    // zipfile can't decrypt AES, so it gets no password and is told not to read the entries; the
    // fields of the directory are all that is needed.
    nlohmann::json view = PythonView(w.path, "", false);
    const std::vector<uint8_t> bytes = ReadBytes(w.path);
    for (size_t i = 0; i < 3; ++i) {
      const tq::ZipWriter::CdRec& r = w.zip->records()[i];
      SCOPED_TRACE(r.name);
      Local l = LocalAt(bytes, r.header_offset);
      EXPECT_EQ(l.method, 99);
      EXPECT_EQ(l.needed, 51);
      EXPECT_EQ(l.flags, 0x0001);
      EXPECT_EQ(l.crc, 0u);
      // The extra field below carries version 2 of the AES format, which leaves the CRC at zero
      // and relies on the authentication code after the data.
      EXPECT_EQ(r.crc, 0u);
      const nlohmann::json& e = view["entries"][i];
      EXPECT_EQ(e["method"], 99);
      EXPECT_EQ(e["needed"], 51);
      EXPECT_EQ(e["crc"], 0);
      // Seven bytes of data: the version, the letters AE, the strength and the real method, which
      // is 0 for the stored entry and 8 for the other two. The method field of the header shows
      // only 99.
      const std::vector<uint8_t> aes = Le({{0x9901, 2}, {7, 2}, {2, 2}, {'A', 1}, {'E', 1},
                                           {c.strength, 1}, {i == 1 ? 0u : 8u, 2}});
      // The extra area in the directory is the time field and then the AES field. The third entry
      // was written with ZIP64 room, but its small sizes need no ZIP64 field here.
      EXPECT_EQ(e["extra"], Hex(Le({{0x5455, 2}, {5, 2}, {1, 1}, {kTime, 4}})) + Hex(aes));
      // The salt grows with the strength: 8, 12 or 16 bytes. A stored entry then holds the salt, 2
      // bytes to check the password, the data and 10 bytes of authentication code; for strength 3
      // that is 16 + 2 + 70,003 + 10 = 70,031.
      const size_t salt = 4 + 4 * c.strength;
      if (i == 1) {
        EXPECT_EQ(r.packed_size, salt + 2 + text.size() + 10);
      }
    }
  }
}

TEST(ZipRecords, FailingAesStopsTheEntry) {
  using Step = tq::platform::CryptoStep;
  struct Case {
    Step step;
    bool begins, writes, ends;
  };
  // Each step breaks a different call: deriving the key fails begin_stream, encrypting a block
  // fails stream_output, and closing the authentication code fails end_stream. The calls before it
  // must still succeed.
  const Case cases[] = {
      {Step::Pbkdf2, false, false, false},
      {Step::AesBlock, true, false, false},
      {Step::HmacFinal, true, true, false},
  };
  const std::string plain = "plain text that must never reach the archive as it is";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    tq::ZipWriteOptions options;
    options.password = "pa55";
    options.encryption = 1;
    TempDir dir;
    Writing w(dir / "aes.zip", options);
    struct stat st = {};
    st.st_mode = kFile;
    // The failing step is set for the whole process, so it is cleared again before any of the
    // results are checked.
    tq::platform::fail_crypto_step_for_testing(c.step);
    // The entry is stored, so the plain text would show up in the file unchanged if it were ever
    // written without encryption. Deflate could hide it from the search below.
    const bool began = w.zip->begin_stream(Named("f"), st, plain.size(), 0, false);
    std::vector<uint8_t> data(plain.begin(), plain.end());
    // The && stops the chain at the first failure, as a caller must: no data after a failed
    // begin_stream, and no end_stream after a failed write.
    const bool wrote = began && w.zip->stream_output(data.data(), data.size());
    const bool ended = wrote && w.zip->end_stream();
    tq::platform::fail_crypto_step_for_testing(Step::None);
    EXPECT_EQ(began, c.begins);
    EXPECT_EQ(wrote, c.writes);
    EXPECT_EQ(ended, c.ends);
    // Bytes may still wait in the writer's buffer. They are flushed first so that the search sees
    // everything the entry produced, read from the volumes as they stand before any commit.
    ASSERT_TRUE(w.volumes.flush());
    std::vector<uint8_t> bytes;
    for (const auto& v : w.volumes.volumes()) {
      std::vector<uint8_t> part = ReadBytes(v.path);
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    // search returns the end when it finds nothing. In the last case data was written, so this
    // also shows that the written bytes aren't the plain text.
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), plain.begin(), plain.end()), bytes.end());
  }
}

TEST(ZipFinish, EmptyArchiveAndComments) {
  struct Case {
    const char* what;
    size_t comment;
    size_t stored;
  };
  // The comment's length is a 16-bit field, so 65,535 bytes is the most it can tell. The
  // 70,000-byte comment is cut there, and finish still succeeds.
  const Case cases[] = {{"no comment", 0, 0}, {"a comment", 12, 12}, {"65,535 bytes", 65535, 65535},
                        {"70,000 bytes", 70000, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::ZipWriteOptions options;
    for (size_t i = 0; i < c.comment; ++i) options.comment += static_cast<char>('a' + i % 26);
    TempDir dir;
    Writing w(dir / "empty.zip", options);
    ASSERT_TRUE(w.Commit());
    EXPECT_EQ(w.env.progress->state, static_cast<uint32_t>(TQ_STATE_FINISHING));
    const std::vector<uint8_t> bytes = ReadBytes(w.path);
    // An archive without entries is just the 22-byte end record and the comment: no local header,
    // no directory and no ZIP64 record.
    ASSERT_EQ(bytes.size(), 22 + c.stored);
    EXPECT_EQ(Hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 22)),
              Hex(Le({{0x06054B50, 4}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 4}, {0, 4}, {c.stored, 2}})));
    EXPECT_EQ(std::string(bytes.begin() + 22, bytes.end()), options.comment.substr(0, c.stored));
    nlohmann::json view = PythonView(w.path);
    EXPECT_EQ(view["comment"], c.stored);
    EXPECT_TRUE(view["entries"].empty());
  }
  // The comment follows entries too, and readers still find the directory.
  tq::ZipWriteOptions options;
  options.comment = std::string(70000, 'c');
  TempDir dir;
  Writing w(dir / "one.zip", options);
  AddKnown(*w.zip, "a.txt", tqtest::Bytes("hello"), 8);
  ASSERT_TRUE(w.Commit());
  // Readers find the end record by searching back from the end of the file. With the longest
  // comment it lies 65,557 bytes from the end, as far away as it can be.
  EXPECT_EQ(PythonView(w.path)["comment"], 65535);
  auto s = testsupport::Run("7z t " + Quote(w.path.string()));
  EXPECT_EQ(s.exitCode, 0) << s.output;
}

TEST(ZipFinish, OverlongNameFailsAndNothingIsPlaced) {
  TempDir dir;
  {
    Writing w(dir / "long.zip");
    AddKnown(*w.zip, "short.txt", tqtest::Bytes("x"), 0);
    // 65,536 is one more than the 16-bit name length can hold. The helper's calls succeed, so the
    // entry is refused only when finish builds the directory.
    AddKnown(*w.zip, std::string(65536, 'n'), tqtest::Bytes("x"), 0);
    EXPECT_FALSE(w.zip->finish());
    w.volumes.discard();
  }
  EXPECT_FALSE(fs::exists(dir / "long.zip"));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no temporary file is left";

  tq::ZipWriter::CdRec r;
  // The record is built by hand here so that the limits of write_cd_record can be tried without
  // writing an archive.
  r.name = std::string(65535, 'n');
  std::vector<uint8_t> out;
  EXPECT_TRUE(tq::ZipWriter::write_cd_record(r, out)) << "65,535 bytes still fit";
  r.comment = std::string(65536, 'c');
  out.clear();
  EXPECT_FALSE(tq::ZipWriter::write_cd_record(r, out));
  EXPECT_TRUE(out.empty());
  r.comment.clear();
  // The extra area alone is 65,524 bytes and fits. The offset needs a ZIP64 field of 4 + 8 bytes,
  // which brings it to 65,536, one too many. The limit must therefore be checked after that field
  // is added.
  r.extra = std::string(65535 - 11, 'e');
  r.header_offset = 0x100000000ULL;  // the ZIP64 field makes the extra area too long
  EXPECT_FALSE(tq::ZipWriter::write_cd_record(r, out));
}

TEST(ZipFinish, Zip64EndRecordsFromEntryCount) {
  // 65,535 is 0xFFFF, the value that sends a reader to the ZIP64 record, so it can't be stored as
  // a plain count. 65,534 is the last count that does without.
  for (size_t n : {size_t(65534), size_t(65535)}) {
    SCOPED_TRACE(n);
    TempDir dir;
    Writing w(dir / "many.zip");
    for (size_t i = 0; i < n; ++i) {
      w.zip->fill_record(Named(std::to_string(i)), kTime, kFile);
      // The entries hold no data, which keeps 65,535 of them small and makes the place of the
      // directory easy to work out below.
      ASSERT_TRUE(w.zip->write_local_header(0, 0, 0, 0, true));
      w.zip->append_record();
    }
    ASSERT_TRUE(w.Commit());
    // From the end backwards: the 22-byte end record, the 20-byte locator and the 56-byte ZIP64
    // record. In the smaller archive the first 76 bytes belong to the directory instead.
    const std::vector<uint8_t> bytes = Tail(w.path, 22 + 20 + 56);
    const size_t end = bytes.size() - 22;
    EXPECT_EQ(LeAt(bytes, end, 4), 0x06054B50u);
    const bool zip64 = n >= 65535;
    EXPECT_EQ(LeAt(bytes, end + 8, 2), zip64 ? 0xFFFFu : n);
    EXPECT_EQ(LeAt(bytes, end + 10, 2), zip64 ? 0xFFFFu : n);
    // The last entry ends where the directory starts: 30 fixed bytes, the digits of its name, 9
    // bytes of time field and no data. With 65,535 entries the last name is "65534", so that is 44
    // bytes after its header.
    const uint64_t cd_start = w.zip->records().back().header_offset + 30 + std::to_string(n - 1).size() + 9;
    const uint64_t file_size = fs::file_size(w.path);
    EXPECT_EQ(LeAt(bytes, end + 16, 4), cd_start);
    EXPECT_EQ(LeAt(bytes, end - 20, 4) == 0x07064B50u, zip64) << "locator";
    if (zip64) {
      const uint64_t rec = file_size - 22 - 20 - 56;  // where the ZIP64 end record starts
      EXPECT_EQ(LeAt(bytes, end - 20 + 8, 8), rec) << "the locator points at the ZIP64 end record";
      // The 44 is the size of the record without its first 12 bytes, the signature and the size
      // field itself: 56 - 12. The entry count appears twice, for this disk and for the whole
      // archive.
      EXPECT_EQ(Hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 56)),
                Hex(Le({{0x06064B50, 4}, {44, 8}, {0x033F, 2}, {45, 2}, {0, 4}, {0, 4}, {n, 8},
                        {n, 8}, {rec - cd_start, 8}, {cd_start, 8}})));
      EXPECT_EQ(LeAt(bytes, end - 20 + 16, 4), 1u) << "one disk";
    }
    EXPECT_EQ(PythonView(w.path, "", false, "", 0)["count"], n);
    auto u = testsupport::Run("unzip -tq " + Quote(w.path.string()));
    EXPECT_EQ(u.exitCode, 0) << u.output.substr(0, 2000);
  }
}

std::unique_ptr<tq::ZipArchive> OpenZip(const fs::path& p) {
  tq::OpenParams params;
  params.path = p.string();
  std::unique_ptr<tq::Archive> a;
  EXPECT_EQ(tq::open_zip(params, a), TQ_OK) << p;
  // The pointer is released only to be wrapped again at once, so there is one owner throughout.
  // The tests check the result before they use it.
  return std::unique_ptr<tq::ZipArchive>(static_cast<tq::ZipArchive*>(a.release()));
}

// The bytes an entry occupies, local header through descriptor.
std::vector<uint8_t> SpanBytes(const tq::ZipArchive& a, size_t i) {
  uint64_t start = 0, length = 0;
  EXPECT_TRUE(a.entry_span(i, start, length));
  std::vector<uint8_t> out(length);
  // Reads through the archive's own reader at the offsets its directory gave, so the same helper
  // serves the source and the copy, whose entries lie at different offsets.
  EXPECT_TRUE(a.reader->pread(out.data(), length, start));
  return out;
}

TEST(ZipCopy, EntriesOfOtherToolsMoveUnchanged) {
  TempDir dir;
  const fs::path in = dir / "in";
  fs::create_directories(in / "dir");
  testsupport::WriteText(in / "a.txt", std::string(5000, 'a') + "end");
  testsupport::WriteBytes(in / "b.bin", tqtest::PseudoRandom(3000, 4));
  testsupport::WriteText(in / "dir" / "c.txt", "c");
  struct Case {
    const char* what;
    std::string command;  // run in the input folder, writes ../src.zip
    std::string password;
    bool unzip_reads;
  };
  // The sources differ in what follows or surrounds the data: plain headers, descriptors, the
  // ZipCrypto header and the AES salt and code. A copy that rebuilt entries from their fields
  // would miss some of it.
  const Case cases[] = {
      {"deflated, stored and a folder", "zip -qr ../src.zip a.txt dir && zip -q0 ../src.zip b.bin", "",
       true},
      {"data descriptors", "zip -qr - a.txt b.bin dir > ../src.zip", "", true},
      {"ZipCrypto", "zip -qr -P pw ../src.zip a.txt b.bin dir", "pw", true},
      {"WinZip AES", "7z a -tzip -mem=AES256 -ppw ../src.zip a.txt b.bin dir > /dev/null", "pw",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // zip and 7z add to an archive that already exists, so the one from the previous case must go
    // first.
    fs::remove(dir / "src.zip");
    fs::remove(dir / "copy.zip");
    auto made = testsupport::Run("cd " + Quote(in.string()) + " && " + c.command);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto src = OpenZip(dir / "src.zip");
    ASSERT_TRUE(src);
    Writing w(dir / "copy.zip");
    // An entry in front moves each copied one to a new offset. The directory must then carry new
    // offsets while the entries' own bytes stay the same, and entry i of the source becomes i + 1
    // in the copy.
    AddKnown(*w.zip, "new first.txt", tqtest::Bytes("ours"), 8);
    uint64_t packed = 0;
    for (size_t i = 0; i < src->entries.size(); ++i) {
      ASSERT_TRUE(w.zip->copy_entry(*src, i));
      packed += src->entries[i].packed_size;
    }
    // Progress grows by the packed data alone, and the entry added before also counts nothing, so
    // the sum of the source's packed sizes is the full count.
    EXPECT_EQ(w.env.progress->bytes_done, packed) << "headers are not counted";
    ASSERT_TRUE(w.Commit());
    ExpectToolsAccept(w.path, c.password, c.unzip_reads);
    auto copy = OpenZip(w.path);
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->entries.size(), src->entries.size() + 1);
    for (size_t i = 0; i < src->entries.size(); ++i) {
      const tq::ZipEntry &a = src->entries[i], &b = copy->entries[i + 1];
      SCOPED_TRACE(a.name);
      EXPECT_EQ(b.name, a.name);
      EXPECT_EQ(b.extra, a.extra);
      EXPECT_EQ(b.flags, a.flags);
      EXPECT_EQ(b.method, a.method);
      EXPECT_EQ(b.crc, a.crc);
      EXPECT_EQ(b.external_attrs, a.external_attrs);
      EXPECT_EQ(b.made_by, a.made_by);
      // Compares everything from the local header to the end of the descriptor, so encrypted data
      // and descriptors are covered without a password.
      EXPECT_TRUE(SpanBytes(*copy, i + 1) == SpanBytes(*src, i));
    }
  }
}

TEST(ZipCopy, CancelledOrVanishedSourceRecordsNothing) {
  TempDir dir;
  testsupport::WriteText(dir / "a.txt", "alpha");
  ASSERT_EQ(testsupport::Run("cd " + Quote(dir.path().string()) + " && zip -q src.zip a.txt").exitCode, 0);
  auto src = OpenZip(dir / "src.zip");
  ASSERT_TRUE(src);
  {
    Writing w(dir / "cancelled.zip");
    // Cancelled before the copy begins, so it must return false and leave no record; one in the
    // directory would point at data that isn't there.
    w.env.progress->cancel = 1;
    EXPECT_FALSE(w.zip->copy_entry(*src, 0));
    EXPECT_TRUE(w.zip->records().empty());
    EXPECT_FALSE(w.zip->copy_entry(*src, 5)) << "no such entry";
  }
  // The local header is no longer where the directory says.
  int fd = open((dir / "src.zip").c_str(), O_WRONLY);
  // src was opened earlier and keeps the directory it read, but the signature of the local header
  // is now gone. The copy must look at the header itself and not trust the stored offset.
  ASSERT_EQ(pwrite(fd, "XXXX", 4, 0), 4);
  close(fd);
  Writing w(dir / "gone.zip");
  EXPECT_FALSE(w.zip->copy_entry(*src, 0));
  EXPECT_TRUE(w.zip->records().empty());
}

TEST(ZipZip64, CentralFieldHoldsOnlyWhatOverflows) {
  struct Case {
    uint64_t size, packed, offset;
    uint16_t needed_in, needed_out;
    std::vector<uint8_t> zip64;  // the field's data
  };
  // This value in a 32-bit field means that the real one is in the ZIP64 field. A number equal to
  // it therefore needs the field as well, and m - 1 is the largest that doesn't.
  const uint64_t m = 0xFFFFFFFF;
  // Only the values that don't fit appear in the field, in the order plain size, packed size,
  // offset. The version needed rises to 45, but the 51 of an AES entry is already higher and
  // stays.
  const Case cases[] = {
      {m - 1, m - 1, m - 1, 20, 20, {}},
      {m, 10, 0, 20, 45, Le({{m, 8}})},
      {m, m, 0, 10, 45, Le({{m, 8}, {m, 8}})},
      {5, m + 7, 0, 20, 45, Le({{m + 7, 8}})},
      {1, 1, m, 20, 45, Le({{m, 8}})},
      {m + 1, m + 2, m + 3, 20, 45, Le({{m + 1, 8}, {m + 2, 8}, {m + 3, 8}})},
      {1, 1, m, 51, 51, Le({{m, 8}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.packed) + " " + std::to_string(c.offset));
    tq::ZipWriter::CdRec r;
    r.name = "n";
    r.extra = "TT";  // stands for the time field, which follows the ZIP64 field
    r.size = c.size;
    r.packed_size = c.packed;
    r.header_offset = c.offset;
    r.needed = c.needed_in;
    std::vector<uint8_t> out;
    ASSERT_TRUE(tq::ZipWriter::write_cd_record(r, out));
    EXPECT_EQ(LeAt(out, 6, 2), c.needed_out);
    // A value that doesn't fit reads 0xFFFFFFFF here and one that fits keeps its number. With size
    // 5 and packed m + 7, this field is full and the size after it still says 5.
    EXPECT_EQ(LeAt(out, 20, 4), std::min<uint64_t>(c.packed, m));
    EXPECT_EQ(LeAt(out, 24, 4), std::min<uint64_t>(c.size, m));
    EXPECT_EQ(LeAt(out, 42, 4), std::min<uint64_t>(c.offset, m));
    std::vector<uint8_t> extra = c.zip64.empty() ? std::vector<uint8_t>{}
                                                 : Le({{1, 2}, {c.zip64.size(), 2}});
    extra.insert(extra.end(), c.zip64.begin(), c.zip64.end());
    extra.push_back('T');
    extra.push_back('T');
    // The length counts both the ZIP64 field and what followed: one value gives 4 + 8 + 2 = 14.
    // The name has one byte, so the extra area starts at 46 + 1 = 47.
    EXPECT_EQ(LeAt(out, 30, 2), extra.size());
    EXPECT_EQ(Hex(std::vector<uint8_t>(out.begin() + 47, out.end())), Hex(extra));
  }
}

// 4 GiB of a sparse file stored: the entry's sizes and every later offset need ZIP64.
TEST(ZipZip64, EntryOf4GiBAndOffsetsPastIt) {
  TempDir dir;
  const uint64_t big = uint64_t(1) << 32;
  // The input is a hole, but the archive holds the 4 GiB written out, plus room to spare.
  const uint64_t needed = big + (uint64_t(256) << 20);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  const uint64_t free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes < needed)
    GTEST_SKIP() << "needs " << (needed >> 20) << " MiB free in " << dir.path() << ", has "
                 << (free_bytes >> 20) << " MiB";
  {
    int fd = open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the input takes almost no room on file systems that
    // support holes and reads back as zeros.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(big)), 0);
    close(fd);
  }
  Writing w(dir / "big.zip");
  AddKnown(*w.zip, "before.txt", tqtest::Bytes("first"), 0);
  struct stat st;
  int fd = tq::open_input((dir / "sparse").string(), st);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(w.zip->begin_stream(Named("sparse.bin"), st, big, 0, false));
  EXPECT_TRUE(w.zip->current_zip64()) << "expected above 0xFEFFFFFF";
  std::vector<uint8_t> block(4 << 20);
  // 1024 rounds of 4 MiB. The block is filled anew from the file on each round, and the position
  // is given outright, so no file offset has to be kept in step.
  for (uint64_t off = 0; off < big;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), big - off));
    ASSERT_EQ(pread(fd, block.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    w.zip->stream_input(block.data(), n);
    ASSERT_TRUE(w.zip->stream_output(block.data(), n));
    off += n;
  }
  close(fd);
  ASSERT_TRUE(w.zip->end_stream());
  w.zip->append_record();
  AddKnown(*w.zip, "after.txt", tqtest::Bytes("last entry, past 4 GiB"), 8);
  AddFolder(*w.zip, "folder");
  // An entry copied there gets the ZIP64 offset its old record never needed.
  testsupport::WriteText(dir / "copied.txt", "copied from an archive made by zip");
  ASSERT_EQ(testsupport::Run("cd " + Quote(dir.path().string()) + " && zip -q src.zip copied.txt").exitCode, 0);
  auto src = OpenZip(dir / "src.zip");
  ASSERT_TRUE(src);
  // Copied last, so that its new offset lies past 4 GiB while its sizes stay small.
  ASSERT_TRUE(w.zip->copy_entry(*src, 0));
  ASSERT_TRUE(w.Commit());
  fs::remove(dir / "sparse");

  const auto& rec = w.zip->records();
  // In order: before.txt, sparse.bin, after.txt, the folder and copied.txt. The checks below use
  // these positions.
  ASSERT_EQ(rec.size(), 5u);
  EXPECT_GE(rec[2].header_offset, 0xFFFFFFFFULL);
  // Reading every entry would go through the 4 GiB again, so only after.txt is read; its text has
  // 22 bytes.
  nlohmann::json view = PythonView(w.path, "", false, "after.txt");
  ASSERT_EQ(view["entries"].size(), 5u);
  EXPECT_EQ(view["read"], 22);
  const nlohmann::json& s = view["entries"][1];
  EXPECT_EQ(s["size"], big);
  EXPECT_EQ(s["packed"], big);
  EXPECT_EQ(s["needed"], 45);
  // zipfile leaves the ZIP64 field in the extra bytes: sizes, no offset.
  EXPECT_EQ(s["extra"].get<std::string>().substr(0, 40), Hex(Le({{1, 2}, {16, 2}, {big, 8}, {big, 8}})));
  // These three are small but start past the limit, so their field holds one value: 24 hex digits
  // are 12 bytes, the id, the length and an 8-byte offset.
  for (size_t i : {2, 3, 4}) {
    const nlohmann::json& e = view["entries"][i];
    EXPECT_EQ(e["offset"], rec[i].header_offset);
    EXPECT_GE(e["needed"].get<int>(), 45);
    EXPECT_EQ(e["extra"].get<std::string>().substr(0, 24), Hex(Le({{1, 2}, {8, 2}, {rec[i].header_offset, 8}})))
        << "only the offset";
  }
  // The directory itself starts past 4 GiB: ZIP64 end record and locator.
  const std::vector<uint8_t> tail = Tail(w.path, 98);
  EXPECT_EQ(LeAt(tail, 0, 4), 0x06064B50u);
  EXPECT_EQ(LeAt(tail, 56, 4), 0x07064B50u);
  EXPECT_EQ(LeAt(tail, 76 + 16, 4), 0xFFFFFFFFu) << "directory offset in the end record";
  // Five entries would fit the 16-bit count, but once a ZIP64 record is needed for the offset, the
  // counts are sent there too.
  EXPECT_EQ(LeAt(tail, 76 + 8, 2), 0xFFFFu) << "the counts are in the ZIP64 end record";
  EXPECT_EQ(LeAt(tail, 24, 8), 5u);

  // The local header of the big entry was completed in its ZIP64 field.
  {
    // Reads just the header, 30 + 10 + 20 + 9 = 69 bytes, since loading the archive whole would
    // take over 4 GiB of memory.
    Local l = LocalAt(Slice(w.path, rec[1].header_offset, 30 + rec[1].name.size() + 20 + 9), 0);
    EXPECT_EQ(l.size, 0xFFFFFFFFu);
    EXPECT_EQ(Hex(std::vector<uint8_t>(l.extra.begin(), l.extra.begin() + 20)),
              Hex(Le({{1, 2}, {16, 2}, {big, 8}, {big, 8}})));
  }
  ExpectToolsAccept(w.path, "", true, "after.txt");
  ExpectToolsAccept(w.path, "", true, "copied.txt");
  auto info = testsupport::Run("zipinfo -v " + Quote(w.path.string()) + " sparse.bin");
  EXPECT_NE(info.output.find("4294967296 bytes"), std::string::npos) << info.output;
}

TEST(ZipFinish, StreamWithoutZip64RoomRefusesFourGiB) {
  // A header written without ZIP64 room cannot be completed with 4 GiB: end_stream says
  // so instead of leaving truncated sizes, and the caller rewrites the entry.
  TempDir dir;
  Writing w(dir / "refused.zip");
  struct stat st = {};
  st.st_mode = kFile;
  // Ten expected bytes give a header with 32-bit sizes only, as for a file that was small when it
  // was opened and then grew.
  ASSERT_TRUE(w.zip->begin_stream(Named("grew"), st, 10, 0, false));
  ASSERT_FALSE(w.zip->current_zip64());
  std::vector<uint8_t> block(1 << 20);
  // Counting input alone passes the limit; no data needs to be written.
  for (int i = 0; i < 4096; ++i) w.zip->stream_input(block.data(), block.size());
  EXPECT_FALSE(w.zip->end_stream());
  // The refused entry was never appended to the records, and the volumes that hold its header are
  // dropped without being placed.
  w.volumes.discard();
}

}  // namespace
