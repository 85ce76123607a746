// Container walkers: which bytes are recognised, where the blocks are found, the JPEG comment
// rule, PNG text slots and the hostile layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/meta/AiMetadata.h"
#include "core/meta/MetaContainers.h"
#include "core/meta/MetaDump.h"
#include "tests/core/meta/meta_testutil.h"

namespace {

using namespace metatest;
using pellcore::ExifInfo;

// Assembles JPEG, PNG, WebP, TIFF, RAF and MRW data in memory and checks that ParseExifFull picks
// the right walker and that each walker finds its metadata. MakeBlock supplies the Exif block that
// most cases wrap, and its make tells which block was read. Other tests call the walkers directly
// with a MetaDump, which changes how much is read and noted, or feed single text chunks to the PNG
// collector. The last test runs damaged and truncated containers through the walkers without
// comparing results.
Bytes MakeBlock(const std::string& make, bool le = true) {
  TiffBuilder t(le);
  t.Ascii(kIfd0, 271, make).Rational(kExif, 33437, {{28, 10}});
  return t.Build();
}

Bytes Com(const std::string& text) { return Segment(0xFE, B(text)); }

// The header takes 92 bytes: 16 of signature, filler up to 84, then the JPEG offset and length,
// both big-endian. The JPEG cannot start before byte 92, so an offset of 91 leaves the field
// pointing into the header.
Bytes Raf(uint32_t jpegOffset, const Bytes& jpeg, uint32_t storedLength) {
  Bytes r = B("FUJIFILMCCD-RAW ");
  r.resize(84, '0');
  PutBe32(r, jpegOffset);
  PutBe32(r, storedLength);
  r.resize(std::max<size_t>(r.size(), jpegOffset), 0);
  Append(r, jpeg);
  return r;
}

// Lays out an 8-byte file header, a PRD block of 16 bytes and the TTW header, so the TIFF block
// starts at byte 32. claimedTtw is written as given and may disagree with the real length.
Bytes Mrw(const Bytes& tiff, uint32_t claimedTtw) {
  Bytes blocks = B(std::string("\0PRD", 4));
  PutBe32(blocks, 8);
  blocks.resize(blocks.size() + 8, 0);
  Append(blocks, std::string("\0TTW", 4));
  PutBe32(blocks, claimedTtw);
  Append(blocks, tiff);
  Bytes m = B(std::string("\0MRM", 4));
  PutBe32(m, static_cast<uint32_t>(blocks.size()));
  Append(m, blocks);
  return m;
}

// Starts from a fresh record each time; ok is for callers that also check whether the format was
// recognised.
ExifInfo Parse(const Bytes& data, bool* ok = nullptr) {
  ExifInfo info;
  const bool r = pellcore::ParseExifFull(data.data(), data.size(), nullptr, info);
  if (ok) *ok = r;
  return info;
}

struct DispatchCase {
  const char* name;
  Bytes data;
  bool recognised;
  const wchar_t* make;
};

std::vector<DispatchCase> DispatchCases() {
  const Bytes block = MakeBlock("Cam");
  // The first byte is that of a PNG but the second is not, and ftyp stands at byte 4, so the data
  // must go on to the ISO media check. It is recognised there and has no make.
  Bytes notPng{0x89, 0x51, 0x00, 0x20};
  Append(notPng, "ftypheic");
  notPng.resize(32, 0);
  // This also has ftyp at byte 4 but begins with II. Once the TIFF branch is taken, the wrong
  // magic number ends the search, so the result is false.
  Bytes tiff43 = B("II");
  Append(tiff43, Bytes{43, 0});
  Append(tiff43, "ftypheic");
  tiff43.resize(40, 0);
  const Bytes jpeg = Jpeg({ExifApp1(block)});
  return {
      {"jpeg", jpeg, true, L"Cam"},
      {"png_exif", Png({PngChunk("eXIf", block)}), true, L"Cam"},
      {"webp_exif_prefix", WebP({RiffChunk("EXIF", [&] { Bytes b = B(std::string("Exif\0\0", 6)); Append(b, block); return b; }())}), true, L"Cam"},
      {"webp_exif_plain", WebP({RiffChunk("EXIF", block)}), true, L"Cam"},
      {"tiff_big_endian", MakeBlock("Cam", false), true, L"Cam"},
      {"raf", Raf(100, jpeg, static_cast<uint32_t>(jpeg.size())), true, L"Cam"},
      {"raf_length_past_end", Raf(100, jpeg, 0x7FFFFFFF), true, L"Cam"},
      {"raf_offset_91", Raf(91, jpeg, static_cast<uint32_t>(jpeg.size())), false, L""},
      {"mrw", Mrw(block, static_cast<uint32_t>(block.size())), true, L"Cam"},
      {"mrw_ttw_longer_than_file", Mrw(block, 0x00FFFFFF), true, L"Cam"},
      {"not_png_falls_through", notPng, true, L""},
      {"tiff_magic_43_tries_nothing_later", tiff43, false, L""},
      {"seven_bytes", Bytes{0xFF, 0xD8, 0xFF, 0xFE, 0, 3, 'a'}, false, L""},
  };
}

TEST(ParseExifFull, DispatchesByTheFirstBytes) {
  for (const DispatchCase& c : DispatchCases()) {
    bool ok = false;
    const ExifInfo info = Parse(c.data, &ok);
    EXPECT_EQ(ok, c.recognised) << c.name;
    EXPECT_EQ(info.make, c.make) << c.name;
    // The flag is checked for recognised data only; for the rest the return value and the empty
    // make are enough.
    if (ok) { EXPECT_TRUE(info.containerParsed) << c.name; }
  }
}

TEST(RafAndMrwSpans, FoundOnlyWhenSound) {
  const Bytes jpeg = Jpeg({ExifApp1(MakeBlock("R"))});
  uint64_t off = 1, len = 1;
  // The stored length of 1 GiB runs far past the data, so the span is cut at the end of the file,
  // which is where the JPEG ends.
  const Bytes raf = Raf(100, jpeg, 1u << 30);
  ASSERT_TRUE(pellcore::FindRafJpegSpan(raf.data(), raf.size(), off, len));
  EXPECT_EQ(off, 100u);
  EXPECT_EQ(len, jpeg.size());
  // One fault each: an offset inside the header, a length of 7 that is too short, and data that
  // does not begin with FF D8.
  for (const Bytes& bad : {Raf(91, jpeg, 100), Raf(100, jpeg, 7), Raf(100, Bytes{0xFF, 0xD9, 0, 0, 0, 0, 0, 0, 0}, 9)}) {
    off = len = 7;
    EXPECT_FALSE(pellcore::FindRafJpegSpan(bad.data(), bad.size(), off, len));
    EXPECT_EQ(off, 7u);  // untouched on failure
  }
  const Bytes block = MakeBlock("M");
  const Bytes mrw = Mrw(block, 0x00FFFFFF);
  ASSERT_TRUE(pellcore::FindMrwTiffSpan(mrw.data(), mrw.size(), off, len));
  // The claimed TTW length is too large here as well, and the span ends with the file.
  EXPECT_EQ(off + len, mrw.size());
  EXPECT_FALSE(pellcore::FindMrwTiffSpan(nullptr, 100, off, len));
}

TEST(JpegComment, ParameterTextGoesToTheRawAiFieldWhereverItStands) {
  const Bytes block = MakeBlock("Cam");
  const std::string params = "a cat\nNegative prompt: dog\nSteps: 20, Sampler: Euler";
  // The comment is tried on both sides of the Exif segment, since the order must change neither
  // the AI text nor the make.
  for (bool before : {true, false}) {
    const Bytes jpeg = before ? Jpeg({Com(params), ExifApp1(block)}) : Jpeg({ExifApp1(block), Com(params)});
    const ExifInfo info = Parse(jpeg);
    EXPECT_EQ(info.aiRaw, L"a cat\nNegative prompt: dog\nSteps: 20, Sampler: Euler") << before;
    EXPECT_EQ(info.comment, L"") << before;
    EXPECT_EQ(info.make, L"Cam");
  }
  // An empty comment does not use up the place: the first one with text wins and later ones are
  // dropped.
  const ExifInfo two = Parse(Jpeg({Com(""), Com("first"), Com("second")}));
  EXPECT_EQ(two.comment, L"first");
}

TEST(JpegComment, AnEmptyUnicodeUserCommentKeepsTheSegmentComment) {
  TiffBuilder t;
  // The value is an eight-byte character code followed by the text, here two zero bytes, so the
  // comment is empty.
  t.Undefined(kExif, 37510, B(std::string("UNICODE\0\0\0", 10)));
  const ExifInfo kept = Parse(Jpeg({Com("from COM"), ExifApp1(t.Build())}));
  EXPECT_EQ(kept.comment, L"from COM");
  TiffBuilder ascii;
  // An empty text marked ASCII behaves differently: it replaces the segment comment with an empty
  // string.
  ascii.Undefined(kExif, 37510, B(std::string("ASCII\0\0\0\0", 9)));
  const ExifInfo replaced = Parse(Jpeg({Com("from COM"), ExifApp1(ascii.Build())}));
  EXPECT_EQ(replaced.comment, L"");
}

TEST(JpegWalk, AStartWithoutASegmentIsStillAJpeg) {
  bool ok = false;
  // FF D8 is followed by 00 where a marker should start. The walk finds nothing, yet the data
  // still counts as a parsed JPEG.
  const ExifInfo info = Parse(Bytes{0xFF, 0xD8, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(info.containerParsed);
}

TEST(WebPWalk, WithoutADumpOnlyTheFirstExifChunkIsRead) {
  const Bytes webp = WebP({RiffChunk("VP8X", Bytes(10, 0)), RiffChunk("EXIF", MakeBlock("First")),
                           RiffChunk("EXIF", MakeBlock("Second"))});
  EXPECT_EQ(Parse(webp).make, L"First");
  ExifInfo withDump;
  pellcore::MetaDump dump;
  // With a dump the walk does not stop at the first EXIF chunk, so the second one overwrites the
  // make.
  ASSERT_TRUE(pellcore::ParseWebPContainer(webp.data(), webp.size(), withDump, &dump));
  EXPECT_EQ(withDump.make, L"Second");
}

Bytes TextChunkData(const std::string& keyword, const Bytes& rest) {
  Bytes d = B(keyword);
  d.push_back(0);
  Append(d, rest);
  return d;
}

// Builds the iTXt fields in order: keyword, compression flag and method, language tag, empty
// translated keyword, text. Only the flag says whether the text is compressed; the caller has to
// compress it to match.
Bytes ITxt(const std::string& keyword, uint8_t flag, uint8_t method, const Bytes& text) {
  Bytes rest{flag, method};
  Append(rest, std::string("en\0", 3));
  Append(rest, std::string("\0", 1));
  Append(rest, text);
  return TextChunkData(keyword, rest);
}

TEST(PngAiSlots, FirstChunkPerKeywordWinsUnusableOnesLeaveTheSlotOpen) {
  pellcore::AiChunks chunks;
  auto add = [&](const char* type, const Bytes& data) {
    pellcore::CollectPngAiText(type, data.data(), data.size(), chunks);
  };
  add("tEXt", TextChunkData("parameters", B("first")));
  add("tEXt", TextChunkData("parameters", B("second")));
  // The byte after the keyword is the compression method, and 0 is the only one accepted. The
  // first prompt has method 1 and must leave the slot open, so that the second can fill it.
  Bytes method1{1};
  Append(method1, ZlibCompress(B("ignored")));
  add("zTXt", TextChunkData("prompt", method1));
  Bytes method0{0};
  Append(method0, ZlibCompress(B("{\"graph\":1}")));
  add("zTXt", TextChunkData("prompt", method0));
  add("iTXt", ITxt("workflow", 1, 0, ZlibCompress(B("compressed wf"))));
  add("iTXt", ITxt("Comment", 0, 0, B("plain comment")));
  // The flag says compressed but the method is unknown, so the text is not taken as plain either.
  add("iTXt", ITxt("Software", 1, 1, B("unknown method")));
  add("iTXt", TextChunkData("Source", Bytes{0, 0, 'e', 'n'}));  // language tag without its NUL
  add("tEXt", TextChunkData("parameter", B("not a keyword")));
  add("tEXt", B("Description"));  // no NUL at all
  EXPECT_EQ(chunks.slots[pellcore::kAiParameters], "first");
  EXPECT_EQ(chunks.slots[pellcore::kAiPrompt], "{\"graph\":1}");
  EXPECT_EQ(chunks.slots[pellcore::kAiWorkflow], "compressed wf");
  EXPECT_EQ(chunks.slots[pellcore::kAiComment], "plain comment");
  EXPECT_EQ(chunks.slots[pellcore::kAiSoftware], "");
  EXPECT_EQ(chunks.slots[pellcore::kAiSource], "");
  EXPECT_EQ(chunks.slots[pellcore::kAiDescription], "");
}

TEST(PngAiSlots, LongTextsAreCutAtFourMebibytes) {
  pellcore::AiChunks chunks;
  // Ten bytes over the limit: the text is cut and kept, not rejected.
  const Bytes big = TextChunkData("parameters", Bytes(pellcore::kAiTextLimit + 10, 'a'));
  pellcore::CollectPngAiText("tEXt", big.data(), big.size(), chunks);
  EXPECT_EQ(chunks.slots[pellcore::kAiParameters].size(), pellcore::kAiTextLimit);
}

TEST(InflateBounded, KeepsFourMebibytesAndThePrefixOfABrokenStream) {
  std::string out;
  // Ten MiB of one letter compress to very little, so a small input could produce a large output;
  // inflating has to stop at the limit.
  const Bytes tenMiB = ZlibCompress(Bytes(10u << 20, 'z'));
  pellcore::InflateBounded(tenMiB.data(), tenMiB.size(), out);
  EXPECT_EQ(out.size(), pellcore::kAiTextLimit);

  Bytes text;
  // Varied numbers keep the compressed stream long, so that half of it still yields some text but
  // not all. What comes out must match the start of the original.
  for (int i = 0; i < 200000; ++i) Append(text, std::to_string(i * 7919));
  Bytes broken = ZlibCompress(text);
  broken.resize(broken.size() / 2);
  out.clear();
  pellcore::InflateBounded(broken.data(), broken.size(), out);
  EXPECT_GT(out.size(), 0u);
  EXPECT_LT(out.size(), text.size());
  EXPECT_EQ(0, std::memcmp(out.data(), text.data(), out.size()));

  // Empty input leaves the string as it was.
  out = "kept";
  pellcore::InflateBounded(nullptr, 0, out);
  EXPECT_EQ(out, "kept");
}

TEST(PngDump, IccNameAndCompressedXmpAreNotedWithoutInflating) {
  // After the name and its NUL comes the method byte, then 40 bytes that are not a zlib stream.
  // The size noted is 52 - 10 - 2 = 40, and the name alone becomes the description. The second
  // iCCP chunk must add nothing.
  Bytes iccp = TextChunkData("Display P3", Bytes{0});
  Append(iccp, Bytes(40, 0xAB));
  const Bytes xmp = ITxt("XML:com.adobe.xmp", 1, 0, Bytes(30, 0xCD));
  const Bytes png = Png({PngChunk("iCCP", iccp), PngChunk("iCCP", TextChunkData("second", Bytes(20, 0))),
                         PngChunk("iTXt", xmp)});
  ExifInfo info;
  pellcore::MetaDump dump;
  ASSERT_TRUE(pellcore::ParsePngContainer(png.data(), png.size(), info, &dump));
  EXPECT_TRUE(dump.hasIcc);
  EXPECT_TRUE(dump.iccCompressed);
  EXPECT_EQ(dump.iccBytes, iccp.size() - std::string("Display P3").size() - 2);
  ASSERT_EQ(dump.icc.size(), 1u);
  EXPECT_EQ(dump.icc[0], (std::pair<std::wstring, std::wstring>(L"desc", L"Display P3")));
  EXPECT_TRUE(dump.hasXmp);
  // The 20 bytes taken off are the 17-letter keyword, its NUL, the flag and the method. The 34
  // left include the language tag and the empty translated keyword as well as the 30 bytes of
  // text.
  EXPECT_EQ(dump.xmpBytes, xmp.size() - 20);
  EXPECT_TRUE(dump.xmp.empty());
}

TEST(JpegDump, ExtendedXmpIsOnlyFlagged) {
  // The 35 bytes are the extension identifier with its NUL; the rest is filler. Its size must not
  // be added to the XMP byte count.
  Bytes ext = B(std::string("http://ns.adobe.com/xmp/extension/\0", 35));
  ext.resize(80, 'x');
  const Bytes jpeg = Jpeg({Segment(0xE1, ext)});
  ExifInfo info;
  pellcore::MetaDump dump;
  ASSERT_TRUE(pellcore::ParseJpegContainer(jpeg.data(), jpeg.size(), info, &dump));
  EXPECT_TRUE(dump.xmpExtended);
  EXPECT_EQ(dump.xmpBytes, 0u);
}

// Sizes that wrap a 32-bit sum, and every prefix of each container, under the address sanitizer.
TEST(HostileContainers, LengthsThatWrapAndEveryTruncation) {
  const Bytes block = MakeBlock("Cam");
  Bytes hugePng = Png({});
  hugePng.resize(33);  // signature and IHDR
  // A chunk takes 12 bytes besides its data, and 0xFFFFFFF8 + 12 is 4 in 32-bit arithmetic, a step
  // that would look valid.
  PutBe32(hugePng, 0xFFFFFFF8u);
  Append(hugePng, "tEXt");
  hugePng.resize(hugePng.size() + 16, 'a');
  Bytes hugeWebP = WebP({});
  Append(hugeWebP, "EXIF");
  // Adding the 8-byte chunk header to this length gives 7 in 32 bits.
  PutLe32(hugeWebP, 0xFFFFFFFFu);
  hugeWebP.resize(hugeWebP.size() + 16, 0);
  Bytes hugeMrw = Mrw(block, 8);
  // Byte 12 is the top byte of the PRD length, after the 8-byte file header and the four-byte
  // name, so 8 becomes 0xFF000008.
  hugeMrw[12] = 0xFF;  // the first block claims 4 GiB
  const Bytes jpeg = Jpeg({Com("note"), ExifApp1(block), Segment(0xE2, [] {
                             Bytes c = B(std::string("ICC_PROFILE\0\x01\x01", 14));
                             c.resize(200, 1);
                             return c;
                           }())});
  const std::vector<Bytes> files = {
      jpeg,
      Png({PngChunk("eXIf", block), PngChunk("tEXt", TextChunkData("parameters", B("Steps: 1")))}),
      WebP({RiffChunk("EXIF", block), RiffChunk("ICCP", Bytes(140, 0))}),
      Raf(100, jpeg, 1u << 20),
      Mrw(block, static_cast<uint32_t>(block.size())),
      hugePng,
      hugeWebP,
      hugeMrw,
  };
  for (const Bytes& f : files) {
    // Each prefix goes to all three walkers, whatever its real format, so they also meet data that
    // is not theirs. The dump is passed because it makes them read more blocks.
    ForEachPrefix(f, [](const uint8_t* p, size_t n) {
      ExifInfo info;
      pellcore::ParseExifFull(p, n, nullptr, info);
      pellcore::MetaDump dump;
      ExifInfo again;
      pellcore::ParseJpegContainer(p, n, again, &dump);
      pellcore::ParsePngContainer(p, n, again, &dump);
      pellcore::ParseWebPContainer(p, n, again, &dump);
    });
  }
}

}  // namespace
