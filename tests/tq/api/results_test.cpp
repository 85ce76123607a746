// Result messages, format detection by signature and name, and the archive-name test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tq/api/detect.h"
#include "tq/tq.h"

namespace {

using testsupport::TempDir;

// Checks, table by table, the text of each result code, the format found from leading bytes and a
// name, and which names count as archives. One table drives both sniff_bytes and
// tq_detect_format_memory, and another sends files made by real tools through tq_detect_format, so
// the route from disk is tested as well. In these rows a known signature beats the extension, and
// a name can still decide when the bytes say nothing. Content that neither settles gives
// TQ_FORMAT_OTHER, and no content with no telling name gives TQ_FORMAT_NONE.
TEST(Results, Names) {
  // Each code with the text callers show for it, by the code's public name.
  const struct {
    tq_result code;
    const char* text;
  } cases[] = {
      {TQ_OK, "ok"},
      {TQ_CANCELLED, "cancelled"},
      {TQ_CANNOT_OPEN, "cannot open"},
      {TQ_NOT_ARCHIVE, "not an archive or unknown format"},
      {TQ_BAD_PASSWORD, "wrong or missing password"},
      {TQ_FINISHED_WITH_ERRORS, "finished with errors"},
      {TQ_CANNOT_WRITE, "cannot write"},
      {TQ_UNSUPPORTED, "unsupported"},
      {TQ_NO_MEMORY, "out of memory"},
      {TQ_INVALID_ARGUMENT, "invalid argument"},
      {TQ_INTERNAL_ERROR, "internal error"},
      {TQ_NO_SEVENZIP, "7-Zip library (7z.so) not found"},
      {TQ_CANNOT_READ, "cannot read"},
      {TQ_ARCHIVE_CHANGED, "the archive was changed by another program"},
      {TQ_ZIP_PASSWORD_NOT_ASCII, "a zip password can only have English letters, numbers and symbols"},
      {TQ_OUTPUT_EXISTS, "the output file already exists"},
      {TQ_SHARED_DATA, "other files in the archive (hard links) use the same data"},
  };
  for (const auto& c : cases) EXPECT_STREQ(tq_result_name(c.code), c.text) << c.code;
  // The first value lies just past the last code in the table, so a new code with that number
  // needs its own row and this probe has to move on. The others try negative numbers and both ends
  // of the range.
  for (int code : {TQ_SHARED_DATA + 1, -1, 1000, INT32_MIN, INT32_MAX})
    EXPECT_STREQ(tq_result_name(code), "unknown") << code;
}

// The smallest buffer that can pass for a tar: the mark sits at offset 257 and is 5 bytes long,
// and 257 + 5 = 262. The rest is zero, so the mark alone decides.
std::string Tar262() {
  std::string t(262, '\0');
  t.replace(257, 5, "ustar");
  return t;
}

TEST(Detection, SniffOrder) {
  struct Case {
    std::string bytes;
    std::string name;
    tq_format format;
    // True in exactly the rows whose format is ZIP, whether the bytes or the name led there.
    bool zip_first;
  };
  const std::string tar = Tar262();
  // Signatures that contain or end in zero bytes are built with an explicit length, since a plain
  // literal would stop at the first zero: "MSWIM\0\0\0" would shrink from 8 bytes to 5. Several
  // rows come in pairs around a limit, one with the full signature and one cut short, such as 8
  // and 7 bytes for WIM or 262 and 261 for tar. A cut signature counts for nothing, so the name
  // gets its turn: the 261 bytes are OTHER as a.bin but ZIP as a.zip.
  const Case cases[] = {
      {std::string("PK\x03\x04", 4), "a.bin", TQ_FORMAT_ZIP, true},
      {std::string("PK\x05\x06", 4), "", TQ_FORMAT_ZIP, true},
      {std::string("PK\x07\x08", 4), "a.7z", TQ_FORMAT_ZIP, true},
      {std::string("PK\x01\x02", 4), "a.bin", TQ_FORMAT_OTHER, false},
      {"EGGA", "a.zip", TQ_FORMAT_EGG, false},  // signatures come before extensions
      {std::string("ALZ\x01", 4), "a.bin", TQ_FORMAT_ALZ, false},
      {std::string("ALZ\x02", 4), "a.bin", TQ_FORMAT_OTHER, false},
      {std::string("7z\xbc\xaf\x27\x1c", 6), "a.zip", TQ_FORMAT_7Z, false},
      {std::string("Rar!\x1a\x07\x01", 7), "a", TQ_FORMAT_RAR, false},
      {std::string("Rar!\x1a", 5), "a", TQ_FORMAT_OTHER, false},
      {std::string("\x1f\x8b", 2), "a.gz", TQ_FORMAT_GZIP, false},
      {std::string("\x1f\x8b", 2), "dir/A.TAR.GZ", TQ_FORMAT_TAR_GZIP, false},
      {std::string("\x1f\x8b", 2), "a.TGZ", TQ_FORMAT_TAR_GZIP, false},
      {std::string("\x1f\x8b", 2), "a.tar.gz.part", TQ_FORMAT_GZIP, false},
      {"BZh", "a.zip", TQ_FORMAT_BZIP2, false},
      {std::string("\xfd" "7zXZ\x00", 6), "a", TQ_FORMAT_XZ, false},
      {std::string("\xfd" "7zXZ", 5), "a", TQ_FORMAT_OTHER, false},
      {std::string("\x28\xb5\x2f\xfd", 4), "a", TQ_FORMAT_ZSTD, false},
      {tar, "a.bin", TQ_FORMAT_TAR, false},
      {tar.substr(0, 261), "a.bin", TQ_FORMAT_OTHER, false},  // too short to carry the mark
      {tar.substr(0, 261), "a.zip", TQ_FORMAT_ZIP, true},
      {std::string("MSWIM\0\0\0", 8), "a", TQ_FORMAT_WIM, false},
      {std::string("MSWIM\0\0", 7), "a", TQ_FORMAT_OTHER, false},
      {std::string("MSCF\0\0\0\0", 8), "a.cab", TQ_FORMAT_OTHER, false},
      {"", "x.zip", TQ_FORMAT_ZIP, true},
      {"", "x.ZIPX", TQ_FORMAT_ZIP, true},
      {"", "x.z01", TQ_FORMAT_ZIP, true},
      {"", "x.Z99", TQ_FORMAT_ZIP, true},
      {"", "x.z1a", TQ_FORMAT_ZIP, true},
      {"", "x.za1", TQ_FORMAT_NONE, false},
      {"", "x.egg", TQ_FORMAT_EGG, false},
      {"", "x.ALZ", TQ_FORMAT_ALZ, false},
      {"", "x.txt", TQ_FORMAT_NONE, false},
      {"", ".zip", TQ_FORMAT_NONE, false},  // the only dot starts the name
      {"", "dir.zip/file", TQ_FORMAT_NONE, false},
      {"hello", "x.r01", TQ_FORMAT_OTHER, false},
      {"hello", "x.zip", TQ_FORMAT_ZIP, true},
      {"hello", "", TQ_FORMAT_OTHER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + std::to_string(c.bytes.size()) + " bytes");
    // Starts as the opposite of the expected value, so a call that leaves it unset fails the row.
    bool zip_first = !c.zip_first;
    EXPECT_EQ(tq::sniff_bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                              c.name, zip_first),
              c.format);
    EXPECT_EQ(zip_first, c.zip_first);
    // The C function has to agree with the internal one on the same bytes and name. A row without
    // a name passes an empty string here, not null.
    EXPECT_EQ(tq_detect_format_memory(c.bytes.data(), c.bytes.size(), c.name.c_str()), c.format);
  }
}

TEST(Detection, FromMemory) {
  EXPECT_EQ(tq_detect_format_memory(nullptr, 0, nullptr), TQ_FORMAT_NONE);
  // A null buffer that claims 5 bytes gives NONE although the name says ZIP. With length 0, on the
  // next line, the same name is enough.
  EXPECT_EQ(tq_detect_format_memory(nullptr, 5, "a.zip"), TQ_FORMAT_NONE);
  EXPECT_EQ(tq_detect_format_memory(nullptr, 0, "a.zip"), TQ_FORMAT_ZIP);
  // 262 + 10000 bytes: data after the mark must not disturb the result, and a null name is
  // accepted.
  std::string big = Tar262() + std::string(10000, 'x');
  EXPECT_EQ(tq_detect_format_memory(big.data(), big.size(), nullptr), TQ_FORMAT_TAR);
}

TEST(Detection, FilesWrittenByRealTools) {
  struct Case {
    std::string name;
    std::string command;  // run in the folder; makes `name`
    const char* tool;
    tq_format format;
  };
  // short.tar keeps 261 bytes, one too few for the mark, and its extension does not make up for
  // that, so it is OTHER. bz.zip is bzip2 data under a ZIP name, where the signature wins. The
  // empty files have no bytes to go by, so their names alone decide, and .bin says nothing.
  const Case cases[] = {
      {"t.tar", "tar cf t.tar payload", "tar", TQ_FORMAT_TAR},
      {"short.tar", "tar cf full.tar payload && head -c 261 full.tar > short.tar", "tar",
       TQ_FORMAT_OTHER},
      {"T.TAR.GZ", "tar czf T.TAR.GZ payload", "gzip", TQ_FORMAT_TAR_GZIP},
      {"p.gz", "gzip -c payload > p.gz", "gzip", TQ_FORMAT_GZIP},
      {"bz.zip", "bzip2 -c payload > bz.zip", "bzip2", TQ_FORMAT_BZIP2},
      {"p.xz", "xz -c payload > p.xz", "xz", TQ_FORMAT_XZ},
      {"p.zst", "zstd -q -c payload > p.zst", "zstd", TQ_FORMAT_ZSTD},
      {"p.zip", "zip -q p.zip payload", "zip", TQ_FORMAT_ZIP},
      {"p.cbz", "zip -q p.cbz payload", "zip", TQ_FORMAT_ZIP},
      {"p.7z", "7z a -bd p.7z payload > /dev/null", "7z", TQ_FORMAT_7Z},
      {"empty.egg", ": > empty.egg", "sh", TQ_FORMAT_EGG},
      {"empty.zip", ": > empty.zip", "sh", TQ_FORMAT_ZIP},
      {"empty.bin", ": > empty.bin", "sh", TQ_FORMAT_NONE},
      {"text.r01", "echo words > text.r01", "sh", TQ_FORMAT_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing tool drops its row quietly, and the other rows still run.
    if (!testsupport::HaveTool(c.tool)) continue;
    // A new folder for each row, so no file from an earlier command can stand in for this one's
    // output.
    TempDir dir;
    testsupport::WriteText(dir / "payload", "some text to pack\n");
    auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && " + c.command);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(tq_detect_format((dir / c.name).c_str()), c.format);
  }
  EXPECT_EQ(tq_detect_format(nullptr), TQ_FORMAT_NONE);
  TempDir dir;
  EXPECT_EQ(tq_detect_format((dir / "missing.alz").c_str()), TQ_FORMAT_ALZ) << "name alone";
  EXPECT_EQ(tq_detect_format(dir.path().c_str()), TQ_FORMAT_NONE) << "a folder reads nothing";
}

TEST(Detection, ArchiveNames) {
  const char* const listed[] = {
      "zip", "zipx", "7z",  "rar", "tar", "gz",  "tgz", "bz2", "tbz", "tbz2", "xz", "txz",
      "zst", "tzst", "lz",  "lzma", "z",  "egg", "alz", "cab", "iso", "wim",  "arj", "lzh",
      "lha", "cpio", "rpm", "deb", "xar", "pkg", "dmg", "jar", "apk", "001",
  };
  // The folder and the stem in front matter, because an extension needs a name before its dot to
  // count.
  for (const char* e : listed) {
    EXPECT_TRUE(tq_is_archive_name((std::string("dir/file.") + e).c_str())) << e;
  }
  struct Case {
    const char* name;
    bool archive;
  };
  // The numbered endings take z or r and exactly two digits, so c.z01 and c.r99 pass while c.z1
  // and c.z1a do not. This is stricter than the detection above, where x.z1a counts as ZIP. Of the
  // purely numeric endings 001 passes, but 002 and 0001 do not. Only the last part of the path and
  // its last extension count: c.zip.txt and dir.zip/c fail, and c.zip/ has nothing after its
  // slash.
  const Case cases[] = {
      {"A.ZIP", true},      {"b.Tar.Gz", true}, {"c.z01", true},    {"c.Z42", true},
      {"c.r00", true},      {"c.r99", true},    {"c.z1", false},    {"c.z1a", false},
      {"c.s01", false},     {"c.002", false},   {"c.0001", false},  {".zip", false},
      {"zip", false},       {"c.lz4", false},   {"c.rar5", false},  {"c.zip/", false},
      {"c.zip.txt", false}, {"", false},        {"dir.zip/c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tq_is_archive_name(c.name), c.archive) << c.name;
  EXPECT_FALSE(tq_is_archive_name(nullptr));
}

}  // namespace
