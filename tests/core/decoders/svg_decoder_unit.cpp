// The SVG decoder: the markup screen's limits, the size rules, SVGZ, pixels against
// rsvg-convert, and documents that name files of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/loader/ImageFormats.h"
#include "core/decoders/modules/svg/SvgDecoder.h"
#include "core/decoders/modules/svg/SvgRequest.h"
#include "core/decoders/modules/svg/SvgScan.h"
#include "platform/modules/HelperProcess.h"
#include "platform/modules/Modules.h"
#include "tests/core/decoders/DecoderTestUtil.h"

// Text drawn through pango leaves fontconfig's process-wide caches behind; they are the
// library's, kept until exit, not a leak of the decoder.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this hook by name and drops a leak report when a frame of its stack
  // matches the pattern. Default visibility keeps the symbol findable for the sanitizer's runtime
  // under hidden-visibility builds; without the sanitizer nothing calls it.
  return "leak:libfontconfig.so\n";
}

namespace {

using Bytes = std::vector<uint8_t>;
namespace scan = pellcore::svgscan;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Both arguments go into the markup as they are, so a caller writes its own quotes and escapes.
// Passing "" for attrs gives a root without width, height or viewBox, which the size and dash
// cases depend on.
std::string Svg(const std::string& body, const std::string& attrs = "width=\"100\" height=\"100\"") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" " + attrs + ">" +
         body + "</svg>";
}

// The root element counts as the first level, so the loops write levels - 1 groups: Nested(256) is
// the svg element plus 255 groups. An element in inner adds one more, which is why the script and
// style cases start from 255.
std::string Nested(int levels, const std::string& inner = "") {
  std::string s;
  for (int i = 1; i < levels; ++i) s += "<g>";
  s += inner;
  for (int i = 1; i < levels; ++i) s += "</g>";
  return Svg(s);
}

// Ten levels of groups, each using the one before ten times.
std::string BillionLaughs() {
  std::string s = "<defs><g id=\"l0\"><rect width=\"1\" height=\"1\"/></g>";
  // The work multiplies by ten at each level while the text grows only by ten lines of use: l1
  // stands for 10 rects, l2 for 100 and l9 for 1,000,000,000, out of 91 use elements in all.
  for (int level = 1; level < 10; ++level) {
    s += "<g id=\"l" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) s += "<use href=\"#l" + std::to_string(level - 1) + "\"/>";
    s += "</g>";
  }
  return Svg(s + "</defs><use href=\"#l9\"/>");
}

// n elements with ids, each naming the next in a url(#id) value.
std::string RefChain(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "<linearGradient id=\"g" + std::to_string(i) + "\"";
    // The last element names nothing, so n elements make n - 1 references: RefChain(33) is 32 deep
    // and RefChain(34) is 33 deep. Without this test the last one would name an id that does not
    // exist.
    if (i + 1 < n) s += " fill=\"url(#g" + std::to_string(i + 1) + ")\"";
    s += "/>";
  }
  return Svg(s);
}

// Result of one decode. The image is worth reading only when ok is true, so tests assert ok before
// they look at sizes or pixels.
struct Decoded {
  bool ok = false;
  pellcore::ImageData image;
};
// Runs one document through a new decoder, in Thumbnail mode and without a cancel token. w and h
// are the box to fit into, not the size that comes out; 0, 0 means no box.
Decoded Decode(const Bytes& b, uint32_t w, uint32_t h) {
  Decoded d;
  pellcore::SvgDecoder decoder;
  d.ok = decoder.DecodeMemory(b.data(), b.size(), w, h, pellcore::ScaleMode::Thumbnail, d.image, nullptr);
  return d;
}

TEST(SvgScanTest, Limits) {
  struct Case {
    const char* name;
    std::string markup;
    const char* reason;  // null: passes
  };
  // The cycle has to stay at index 1: it is scanned a second time after the loop, through
  // cases[1].
  const Case cases[] = {
      {"billion laughs", BillionLaughs(), "use-expansion"},
      {"mutual use cycle",
       Svg("<g id=\"a\"><use href=\"#b\"/><rect width=\"5\" height=\"5\"/></g><g id=\"b\"><use xlink:href=\"#a\"/></g>"),
       nullptr},
      {"nesting 256", Nested(256), nullptr},
      {"nesting 257", Nested(257), "nest-depth"},
      {"reference depth 32", RefChain(33), nullptr},
      {"reference depth 33", RefChain(34), "ref-depth"},
      // Text of script and style is not markup: its tags move no depth.
      {"'<' in script", Nested(255, "<script>if (a<b) { x = '<g><g><g>'; }</g></script>"), nullptr},
      {"'<' in style", Nested(255, "<style>g < g { } <g><g></style>"), nullptr},
      {"comment and CDATA", Nested(256, "<!-- <g><g> --><![CDATA[ <g><g> ]]>"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scan::ScanResult r;
    const char* reason = scan::Scan(reinterpret_cast<const uint8_t*>(c.markup.data()), c.markup.size(), r);
    // EXPECT_STREQ takes two null pointers as equal and null against a string as different, so
    // this one check covers both the documents that pass and the reason of those that do not.
    EXPECT_STREQ(reason, c.reason) << "depth " << r.maxDepth << " refdepth " << r.refDepth << " expand " << r.expansion;
  }
  // The cycle's closing reference counts for neither expansion nor depth.
  const std::string cycle = cases[1].markup;
  scan::ScanResult r;
  scan::Scan(reinterpret_cast<const uint8_t*>(cycle.data()), cycle.size(), r);
  // Group a using b is one step. The use in b that leads back to a closes the cycle and is left
  // out, so the depth stays at 1 instead of running up to the limit.
  EXPECT_EQ(r.refDepth, 1u);
  EXPECT_LT(r.expansion, 20u);
}

TEST(SvgScanTest, RejectedDocumentLogsOneLineAndFails) {
  // The capture has to exist before the decode, since the line it looks for is written during it.
  dectest::LogCapture log;
  const Decoded d = Decode(ToBytes(BillionLaughs()), 64, 64);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(log.Find("svg reject=use-expansion depth=").size(), 1u);
}

TEST(SvgScanTest, DashPatterns) {
  // records is the number of dash patterns the scan notes, renamed the number of those that
  // NeutralizeDashes then switches off. A pattern can be noted and still stay, as "5 5" does.
  struct Case {
    const char* name;
    std::string markup;
    size_t records;
    size_t renamed;
  };
  // The tag is left open on purpose: each case adds its own attribute and closes it with "/>".
  const std::string line = "<line x1=\"0\" y1=\"50\" x2=\"1000\" y2=\"50\" stroke=\"black\" ";
  // What counts is the dash against the extent of the drawing, not its plain length. An entry of 2
  // on a path 50000 long is one part in 25,000 and is renamed, while 5 on a root 1000 wide is one
  // part in 200 and stays.
  const Case cases[] = {
      {"0.001 against a root 1000 wide", Svg(line + "stroke-dasharray=\"0.001 0.001\"/>", "width=\"1000\" height=\"100\""), 1, 1},
      {"5 5 stays", Svg(line + "stroke-dasharray=\"5 5\"/>", "width=\"1000\" height=\"100\""), 1, 0},
      {"percent without a reference length", Svg(line + "stroke-dasharray=\"5%\"/>", ""), 0, 0},
      {"a negative entry", Svg(line + "stroke-dasharray=\"1 -2\"/>", "width=\"1000\" height=\"100\""), 0, 0},
      {"CSS in a style element",
       Svg("<style>.d { stroke-dasharray: 0.001 }</style>" + line + "class=\"d\"/>", "width=\"1000\" height=\"100\""), 1, 1},
      {"CSS in a style attribute", Svg(line + "style=\"stroke:red;STROKE-DASHARRAY:0.00001px,0\"/>", "viewBox=\"0 0 1000 10\""), 1, 1},
      {"a path's extent sets the floor", Svg("<path d=\"M0 0 L 50000 0\" stroke-dasharray=\"2\"/>", ""), 1, 1},
      {"no such property anywhere", Svg("<style>.d { stroke-dashoffset: 0.001 }</style>"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NeutralizeDashes edits the markup in place, so it works on a copy and c.markup stays as the
    // text to compare with. The scan has to run first and over the same bytes, because its result
    // tells the second call what to edit.
    Bytes m = ToBytes(c.markup);
    scan::ScanResult r;
    ASSERT_EQ(scan::Scan(m.data(), m.size(), r), nullptr);
    EXPECT_EQ(r.dashes.size(), c.records);
    EXPECT_EQ(scan::NeutralizeDashes(m.data(), m.size(), r), c.renamed);
    const std::string after(m.begin(), m.end());
    EXPECT_EQ(after.size(), c.markup.size());
    // Documents without a record are left out: there 0 == 0 would demand that the property name is
    // gone, yet the percent and negative cases still contain it.
    if (c.records > 0) {
      // Checks both directions. If each record was renamed, neither spelling may be left; if the
      // pattern stays, as with "5 5", its name must still be in the text.
      EXPECT_EQ(after.find("stroke-dasharray") == std::string::npos && after.find("STROKE-DASHARRAY") == std::string::npos,
                c.records == c.renamed);
    }
  }
}

// The switched-off pattern is drawn solid, and the caller's bytes are left alone.
TEST(SvgDecoderTest, NeutralizedDashDrawsSolid) {
  const std::string text = Svg(
      "<line x1=\"0\" y1=\"50\" x2=\"1000\" y2=\"50\" stroke=\"black\" stroke-width=\"20\" "
      "stroke-dasharray=\"0.001 0.001\"/>",
      "width=\"1000\" height=\"100\"");
  const Bytes input = ToBytes(text);
  const Decoded d = Decode(input, 1000, 100);
  ASSERT_TRUE(d.ok);
  // The stroke is 20 wide around y = 50, so row 50 lies well inside it. Full alpha there, near
  // both ends and in between, means no gap of the pattern was drawn.
  for (uint32_t x : {10u, 333u, 990u}) EXPECT_EQ(dectest::PixelAt(d.image, x, 50).a, 255) << x;
  EXPECT_EQ(std::string(input.begin(), input.end()), text);
}

TEST(SvgDecoderTest, SizeRules) {
  struct Case {
    const char* name;
    std::string markup;
    uint32_t boxW, boxH;
    uint32_t w, h;
  };
  // The drawing keeps its proportions and its longer side meets the box, upwards too: 300 x 100
  // into 150 x 150 gives 150 x 50, and 16 x 16 grows to 4096. Without a box the longer side
  // becomes 1024, so 100 x 50 gives 1024 x 512. A root that states no size comes out square.
  const Case cases[] = {
      {"no size", Svg("<rect width=\"10\" height=\"10\"/>", ""), 0, 0, 1024, 1024},
      {"16 x 16 into 4096", Svg("<rect width=\"16\" height=\"16\"/>", "width=\"16\" height=\"16\""), 4096, 4096, 4096, 4096},
      {"100 x 50 without a box", Svg("<rect width=\"1\" height=\"1\"/>", "width=\"100\" height=\"50\""), 0, 0, 1024, 512},
      {"a viewBox only", Svg("", "viewBox=\"0 0 300 100\""), 150, 150, 150, 50},
      {"huge claimed size", Svg("", "width=\"1e9\" height=\"1e9\""), 64, 64, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(ToBytes(c.markup), c.boxW, c.boxH);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.image.width, c.w);
    EXPECT_EQ(d.image.height, c.h);
    // Rows are packed at four bytes a pixel with no padding at their end.
    EXPECT_EQ(d.image.stride, c.w * 4);
  }
}

// gtest builds a new fixture object for each test, so each test has a directory of its own and
// file names such as a.svg cannot meet.
class SvgFilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(SvgFilesTest, CompressedDocuments) {
  const std::string drawing = Svg("<rect width=\"100\" height=\"100\" fill=\"#00ff00\"/>");
  testsupport::WriteText(dir_ / "a.svg", drawing);
  // About 1 MiB of markup packed near deflate's greatest ratio: the first buffer is too small
  // and grows by doubling.
  testsupport::WriteText(dir_ / "big.svg", Svg("<!--" + std::string(1 << 20, 'x') + "--><rect width=\"9\" height=\"9\"/>"));
  // With -n gzip stores neither name nor time, so the header is the plain 10 bytes and the output
  // does not change from run to run. The edits below count on where header, stream and trailer
  // lie.
  const Bytes z = dectest::MakeFile(dir_, "gzip -9 -n -c a.svg > a.svgz", "a.svgz");
  const Bytes big = dectest::MakeFile(dir_, "gzip -9 -n -c big.svg > big.svgz", "big.svgz");
  // A trailer that claims 10 bytes, or 4 GiB: the stream no longer checks out and is refused
  // without reserving what the trailer claims.
  Bytes lying = big, absurd = z;
  // The last four bytes of a gzip file hold the inflated length, lowest byte first: {10, 0, 0, 0}
  // reads as 10, and four 0xFF bytes as one less than 4 GiB.
  const uint8_t ten[4] = {10, 0, 0, 0}, huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(lying.data() + lying.size() - 4, ten, 4);
  std::memcpy(absurd.data() + absurd.size() - 4, huge, 4);
  Bytes corrupt = z;
  // The middle byte lies between the 10-byte header and the 8-byte trailer, so the flip damages
  // the deflate data itself and leaves the header valid.
  corrupt[corrupt.size() / 2] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  };
  // Header and trailer together take 18 bytes, so 17 is one short of the smallest possible file.
  // Cutting 9 bytes removes the 8-byte trailer and the last byte of the deflate data.
  const Case cases[] = {
      {"svgz", z, true},
      {"1 MiB inflated", big, true},
      {"a lying trailer", lying, false},
      {"a trailer claiming 4 GiB", absurd, false},
      {"17 bytes", Bytes(z.begin(), z.begin() + 17), false},
      {"truncated stream", Bytes(z.begin(), z.end() - 9), false},
      {"a damaged stream", corrupt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.data, 50, 50).ok, c.ok);
  }
  // The loop only sees that decoding succeeds. The pixel shows that the inflated markup is what
  // was drawn, as the green rect covers the whole canvas.
  const Decoded d = Decode(z, 50, 50);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(dectest::PixelAt(d.image, 25, 25).g, 255);
}

TEST_F(SvgFilesTest, PixelsMatchRsvgConvert) {
  if (!testsupport::HaveTool("rsvg-convert")) GTEST_SKIP() << "rsvg-convert is not installed";
  testsupport::WriteText(dir_ / "d.svg",
                         Svg("<rect width=\"120\" height=\"80\" fill=\"#204080\"/>"
                             "<circle cx=\"40\" cy=\"40\" r=\"30\" fill=\"#e0a010\"/>"
                             "<path d=\"M70 10 L110 70 L70 70 Z\" fill=\"#10c060\" stroke=\"#fff\" stroke-width=\"3\"/>",
                             "width=\"120\" height=\"80\""));
  const Bytes ref = dectest::MakeFile(dir_, "rsvg-convert -w 60 -h 40 d.svg -o ref.png && "
                                            "/usr/bin/convert ref.png -depth 8 rgba:ref.rgba", "ref.rgba");
  // Raw RGBA has no header, so its length is the one sign that the tools wrote 60 x 40 pixels. The
  // pixel loop indexes into ref and needs this to hold.
  ASSERT_EQ(ref.size(), 60u * 40 * 4);
  // The box is square while the reference is 60 x 40: a drawing of 120 x 80 has to be halved to
  // fit, not stretched to fill the box.
  const Decoded d = Decode(testsupport::ReadBytes(dir_ / "d.svg"), 60, 60);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.image.width, 60u);
  ASSERT_EQ(d.image.height, 40u);
  // Holds the largest difference found in any channel of any pixel. The first rect covers the
  // canvas with an opaque colour, so alpha is full throughout and the comparison does not hang on
  // how colour is stored under partial alpha.
  int worst = 0;
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 60; ++x) {
      const auto p = dectest::PixelAt(d.image, x, y);
      const uint8_t* r = &ref[(size_t(y) * 60 + x) * 4];
      worst = std::max({worst, std::abs(p.r - r[0]), std::abs(p.g - r[1]), std::abs(p.b - r[2]), std::abs(p.a - r[3])});
    }
  // Two steps out of 255 leave room for rounding along the smoothed edges; a shifted shape or
  // swapped channels would differ by far more.
  EXPECT_LE(worst, 2);
}

// A document naming a picture and a text file by absolute path shows neither.
TEST_F(SvgFilesTest, ReferencedFilesAreNeverRead) {
  dectest::MustRunIn(dir_, "/usr/bin/convert -size 50x50 xc:red red.png && printf 'SECRET SECRET SECRET' > secret.txt");
  const std::string png = (dir_ / "red.png").string();
  const std::string txt = (dir_ / "secret.txt").string();
  struct Case {
    const char* name;
    std::string markup;
  };
  // If a reference were followed, the image rows would paint the whole canvas red and the XInclude
  // row would draw letters 40 units high. Each would reach far beyond the corner that the count
  // below leaves out.
  const Case cases[] = {
      {"image by file URL", Svg("<image x=\"0\" y=\"0\" width=\"100\" height=\"100\" href=\"file://" + png + "\"/>")},
      {"image by path", Svg("<image x=\"0\" y=\"0\" width=\"100\" height=\"100\" xlink:href=\"" + png + "\"/>")},
      {"XInclude of text",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"100\" "
       "height=\"100\"><text x=\"0\" y=\"50\" font-size=\"40\" fill=\"black\"><xi:include href=\"file://" + txt +
       "\" parse=\"text\"/></text></svg>"},
      {"CSS import", Svg("<style>@import url(\"file://" + txt + "\");</style><rect width=\"1\" height=\"1\"/>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(ToBytes(c.markup), 100, 100);
    if (!d.ok) continue;  // refusing the document is fine too
    size_t painted = 0;
    // Counting starts at row and column 2 because the CSS import case draws a 1 x 1 rect of its
    // own in the top left corner, which is no sign of a file having been read.
    for (uint32_t y = 2; y < d.image.height; ++y)
      for (uint32_t x = 2; x < d.image.width; ++x) painted += dectest::PixelAt(d.image, x, y).a != 0;
    EXPECT_EQ(painted, 0u);
  }
}

TEST(SvgDecoderTest, BrokenDocumentsFail) {
  const std::string good = Svg("<rect width=\"10\" height=\"10\"/>");
  // In order: no bytes at all, a document cut off in the middle, a tag that never closes, and text
  // without any tag. Each has to end as a failed decode, not as an empty picture.
  const Bytes cases[] = {
      {},
      ToBytes(good.substr(0, good.size() / 2)),
      ToBytes("<svg"),
      ToBytes("not markup at all"),
  };
  for (const Bytes& b : cases) {
    SCOPED_TRACE(std::string(b.begin(), b.end()));
    EXPECT_FALSE(Decode(b, 64, 64).ok);
  }
}

TEST(SvgDecoderTest, RosterOpensTheModule) {
  // slot stays in scope for as long as the pointer from BuildDecoder is used. This call names the
  // format by a string; the loop below takes the overload for a table row.
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* decoder = pellcore::BuildDecoder("SVG", slot);
  ASSERT_NE(decoder, nullptr);
  const Bytes b = ToBytes(Svg("<rect width=\"100\" height=\"100\" fill=\"blue\"/>"));
  pellcore::ImageData out;
  ASSERT_TRUE(decoder->DecodeMemory(b.data(), b.size(), 32, 32, pellcore::ScaleMode::Thumbnail, out, nullptr));
  EXPECT_EQ(out.width, 32u);
  EXPECT_EQ(dectest::PixelAt(out, 5, 5).b, 255);
  // No row of another decoder answers with the SVG decoder, also when its module opens after
  // this one.
  for (const pellcore::ImageFormat& row : pellcore::ImageFormats()) {
    // The skip goes by decoder name and not by label, so that any row served by the SVG decoder is
    // left out, whatever its label.
    if (std::string(row.decoder) == "svg") continue;
    SCOPED_TRACE(row.label);
    pellcore::DecoderSlot other;
    pellcore::IDecoder* d = pellcore::BuildDecoder(row, other);
    pellcore::ImageData o;
    // A null decoder passes as well: the test is short-circuited, and a row whose decoder does not
    // open cannot answer with the wrong one.
    EXPECT_FALSE(d && d->DecodeMemory(b.data(), b.size(), 32, 32, pellcore::ScaleMode::Thumbnail, o, nullptr));
  }
}

// ---- Hostile drawings: the screen's bounds, then the render helper's limits ----

void PutBe32(std::string& s, uint32_t v) {
  // PNG stores its numbers highest byte first: 30000 is 0x7530 and is written as 00 00 75 30.
  for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xFF);
}

// Appends one PNG chunk: length, type, body, checksum. The length counts the body alone while the
// CRC covers type and body, which is why those two are joined before the checksum is taken.
void Chunk(std::string& png, const char* type, const std::string& body) {
  PutBe32(png, uint32_t(body.size()));
  const std::string typed = std::string(type, 4) + body;
  png += typed;
  PutBe32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
}

// A whole 1-bit grey PNG of w x h, all black: about a thousandth of its rows once deflated.
std::string BlankPng(uint32_t w, uint32_t h) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutBe32(ihdr, w);
  PutBe32(ihdr, h);
  // The length is given because the literal contains zero bytes; built from the pointer alone, the
  // string would end after the first byte and the header chunk would be four bytes short.
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);
  Chunk(png, "IHDR", ihdr);
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  // One filter byte, then a bit per pixel rounded up to whole bytes: 30000 pixels take 1 + 3750
  // bytes, 20 pixels take 1 + 3. All zeros means no filter and black pixels.
  std::vector<uint8_t> row(1 + (w + 7) / 8, 0);
  std::string idat;
  std::vector<uint8_t> buf(1 << 16);
  // Runs one round past the last row. That round brings no input and only tells deflate to finish.
  // The same row is fed each time, so the 112,530,000 bytes of a 30000 x 30000 picture never sit
  // in memory together.
  for (uint32_t y = 0; y <= h; ++y) {
    const bool last = y == h;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : uInt(row.size());
    // A completely filled buffer means deflate may hold more output, so it is called again until
    // some room is left over. Stopping after one call could lose data.
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  Chunk(png, "IDAT", idat);
  Chunk(png, "IEND", "");
  return png;
}

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes make 24 bits, read out as four groups of 6. The uint8_t cast matters: a negative
    // char such as 0x89 would otherwise spread its sign over the upper bits. At the end '=' stands
    // for each missing byte, so the single byte "M" becomes "TQ==".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

// Built on the first call and kept, because deflating the rows takes time and several tests use
// the same document. The reference stays valid until the process exits.
const std::string& HugeDataPngSvg() {
  static const std::string svg = Svg("<image width=\"100\" height=\"100\" href=\"data:image/png;base64," +
                                     Base64(BlankPng(30000, 30000)) + "\"/>");
  return svg;
}

// The smallest files of each kind the renderer spent minutes or gigabytes on.
const std::string kFontBomb =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\"><text x=\"10\" y=\"50\" font-size=\"1e9\">A</text></svg>";

// The count is passed as text, so that a test can spell the same number as 1e9 and as 1000000000
// and see both read alike.
std::string Turbulence(const std::string& octaves) {
  return Svg("<filter id=\"f\"><feTurbulence baseFrequency=\"0.05\" numOctaves=\"" + octaves +
             "\"/></filter><rect width=\"100\" height=\"100\" filter=\"url(#f)\"/>");
}

std::string Polyline(int points) {
  std::string s = "<polyline fill=\"red\" stroke=\"black\" points=\"";
  uint32_t x = 12345;
  for (int i = 0; i < points; ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition, and the seed is fixed, so the points are
    // the same on each run. Both coordinates fall in 0 to 99, which makes the segments cross one
    // another over and over.
    x = x * 1103515245 + 12345;
    s += std::to_string((x >> 8) % 100) + "," + std::to_string((x >> 16) % 100) + " ";
  }
  return Svg(s + "\"/>");
}

std::string FilterChain(int primitives) {
  std::string s = "<filter id=\"f\">";
  // Each blur after the first takes the result of the one before as its input: r1 reads r0, r2
  // reads r1. The primitives thus form one chain and not separate branches.
  for (int i = 0; i < primitives; ++i)
    s += "<feGaussianBlur stdDeviation=\"2\" result=\"r" + std::to_string(i) + "\"" +
         (i ? " in=\"r" + std::to_string(i - 1) + "\"" : std::string()) + "/>";
  return Svg(s + "</filter><rect width=\"100\" height=\"100\" filter=\"url(#f)\"/>");
}

std::string NestedFilters(int levels) {
  std::string s = "<filter id=\"f\"><feGaussianBlur stdDeviation=\"2\"/></filter>";
  // Even levels name the filter in a style attribute, odd levels in a filter attribute, so the
  // screen reaches the full nesting only if it counts both forms. All levels share one filter, so
  // it is nested use that adds up, not the number of filters.
  for (int i = 0; i < levels; ++i) s += i % 2 ? "<g filter=\"url(#f)\">" : "<g style=\"opacity:1;filter:url(#f)\">";
  s += "<rect width=\"100\" height=\"100\"/>";
  for (int i = 0; i < levels; ++i) s += "</g>";
  return Svg(s);
}

// The radius is text because it may hold one number or two; "3 1e7" has a harmless first value and
// a huge second one, so looking at the first alone would let it through.
std::string Morphology(const std::string& radius) {
  return Svg("<filter id=\"f\"><feMorphology operator=\"dilate\" radius=\"" + radius +
             "\"/></filter><rect width=\"50\" height=\"50\" filter=\"url(#f)\"/>");
}

TEST(SvgScanTest, RenderBounds) {
  EXPECT_EQ(kFontBomb.size(), 115u);
  struct Case {
    const char* name;
    std::string markup;
    const char* reason;  // null: passes
  };
  // Each refused kind has a neighbour that passes, so a bound drawn too tight fails here as well.
  // At 96 px to the inch, 30000in is 2,880,000 px, while the map labels pass at 500,000. The small
  // PNG has a line break after "base64,", which must not spoil the reading of its header.
  const Case cases[] = {
      {"font-size 1e9", kFontBomb, "font-size"},
      {"font-size 3e6 in a style attribute", Svg("<text style=\"fill:red; font-size: 3e6px\">A</text>"), "font-size"},
      {"font shorthand in a style element",
       Svg("<style>text { font: bold 30000in serif }</style><text>A</text>"), "font-size"},
      {"font-size 1e5 em", Svg("<text font-size=\"1e5em\">A</text>"), "font-size"},
      {"a large headline", Svg("<text font-size=\"2000\">A</text>"), nullptr},
      {"labels of a map in micrometres", Svg("<text font-size=\"5e5\">A</text>", "viewBox=\"0 0 1e6 1e6\""), nullptr},
      {"numOctaves 1e9", Turbulence("1e9"), "octaves"},
      {"numOctaves 1000000000", Turbulence("1000000000"), "octaves"},
      {"numOctaves 8", Turbulence("8"), nullptr},
      {"a polyline of 200,000 points", Polyline(200000), "points"},
      {"a polyline of 1000 points", Polyline(1000), nullptr},
      {"a chain of 200 filter primitives", FilterChain(200), "filter-primitives"},
      {"a chain of 20 filter primitives", FilterChain(20), nullptr},
      {"200 filtered groups in each other", NestedFilters(200), "filter-nesting"},
      {"8 filtered groups in each other", NestedFilters(8), nullptr},
      {"feMorphology radius 1e9", Morphology("1e9"), "morphology"},
      {"feMorphology radius 3 1e7", Morphology("3 1e7"), "morphology"},
      {"feMorphology radius 4", Morphology("4"), nullptr},
      {"a data: PNG of 30000 x 30000", HugeDataPngSvg(), "data-image"},
      {"a data: PNG of 20 x 20",
       Svg("<image width=\"10\" height=\"10\" xlink:href=\"data:image/png;base64,\n" + Base64(BlankPng(20, 20)) + "\"/>"),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scan::ScanResult r;
    // The last argument is 512 MiB in bytes. At four bytes a pixel, a picture of 30000 x 30000
    // needs 3,600,000,000 bytes and goes past it, while 20 x 20 needs 1600.
    const char* reason =
        scan::Scan(reinterpret_cast<const uint8_t*>(c.markup.data()), c.markup.size(), r, uint64_t(512) << 20);
    EXPECT_STREQ(reason, c.reason) << "font " << r.maxFontSizePx << " octaves " << r.maxOctaves << " primitives "
                                   << r.maxFilterPrimitives << " nesting " << r.filterNesting << " points "
                                   << r.maxPoints << " radius " << r.maxMorphologyRadius << " data "
                                   << r.maxDataImageBytes;
  }
  uint64_t w = 0, h = 0;
  const std::string& big = HugeDataPngSvg();
  // DataImageClaim gets the attribute's value alone, from "data:" up to but not including the
  // closing quote. The search for the quote starts at this position so that it skips the quotes of
  // earlier attributes.
  const size_t at = big.find("data:");
  ASSERT_TRUE(scan::DataImageClaim(big.data() + at, big.data() + big.find('"', at), w, h));
  EXPECT_EQ(w, 30000u);
  EXPECT_EQ(h, 30000u);
}

// What the screen refuses never reaches the helper: one reject line each, and no time spent.
TEST(SvgHostileTest, ScreenRefusesBeforeDrawing) {
  const std::string cases[] = {kFontBomb,      Turbulence("1e9"), Polyline(200000), FilterChain(200),
                               NestedFilters(200), Morphology("1e9"), HugeDataPngSvg()};
  for (const std::string& c : cases) {
    // A new capture for each document, so that the count of one reject line is not mixed with
    // lines from the case before.
    dectest::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Decode(ToBytes(c), 256, 256).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Only the first 120 characters go into the message, as the polyline and the data: picture are
    // very long.
    EXPECT_EQ(log.Find("svg reject=").size(), 1u) << c.substr(0, 120);
    EXPECT_TRUE(log.Find("svg render failed").empty());
  }
}

// With the screen off, the helper's own limits hold the same files: a librsvg panic, a render
// without end or a picture of gigabytes ends the helper, never this process.
class SvgHelperTest : public ::testing::Test {
 protected:
  // The screen setting outlives a single test, so it is switched off here and put back in
  // TearDown, which gtest also runs after a failed ASSERT. Otherwise the changed setting, limits
  // or start hook would carry over into later tests.
  void SetUp() override { pellcore::SetSvgPrescanForTest(false); }
  void TearDown() override {
    pellcore::SetSvgPrescanForTest(true);
    pellcore::SetSvgHelperLimitsForTest(0, 0);
    plat::SetHelperStartHookForTest(nullptr);
  }
};

TEST_F(SvgHelperTest, LibraryPanicIsAFailedDecode) {
  dectest::LogCapture log;
  // librsvg's panic ("assertion failed: h >= 0.0") comes at this size.
  EXPECT_FALSE(Decode(ToBytes(kFontBomb), 64, 64).ok);
  // Signal 6 is SIGABRT: the panic aborts the helper, and this process only learns how its child
  // ended. Find("") matches any line, so a failure prints the whole captured log.
  EXPECT_FALSE(log.Find("svg render failed: signal 6").empty()) << testing::PrintToString(log.Find(""));
  // What librsvg and pango printed is in the diagnostic log, not on this process's stderr.
  EXPECT_FALSE(log.Find("helper: ").empty());
  // The process goes on drawing.
  const Decoded d = Decode(ToBytes(Svg("<rect width=\"100\" height=\"100\" fill=\"red\"/>")), 10, 10);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(dectest::PixelAt(d.image, 5, 5).r, 255);
}

TEST_F(SvgHelperTest, LibraryMessagesGoToTheDiagnosticLog) {
  // A font of 5e5 px makes pango warn that it cannot build the font, and draws on.
  const Bytes b = ToBytes(Svg("<text y=\"50\" font-size=\"5e5\">A</text>"));
  testsupport::TempDir dir;
  const std::string errPath = (dir / "stderr.txt").string();
  fflush(stderr);
  // The swap is made on descriptor 2 and not on the stderr stream, because a child process
  // inherits the descriptor; this way the file would also catch what the helper prints. The copy
  // in saved is needed to put the old target back.
  const int saved = dup(2);
  FILE* f = std::fopen(errPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // From here until the second dup2 no assertion may leave the function, or stderr would stay
  // pointed at the file. The checks on d and the log therefore wait until it is restored, which
  // also keeps their messages visible.
  dup2(fileno(f), 2);
  dectest::LogCapture log;
  const Decoded d = Decode(b, 100, 100);
  // Flushed before the descriptor is switched back, so that text still in the buffer lands in the
  // file and not on the real stderr, where the check would miss it.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  EXPECT_TRUE(d.ok);
  EXPECT_FALSE(log.Find("Pango-WARNING").empty());
  const Bytes err = testsupport::ReadBytes(dir / "stderr.txt");
  EXPECT_EQ(std::string(err.begin(), err.end()).find("Pango"), std::string::npos);
}

TEST_F(SvgHelperTest, DeadlinesEndARenderWithoutEnd) {
  struct Case {
    const char* name;
    uint32_t cpuSeconds, wallMs;
    const char* line;
  };
  // In each row one limit is far below the other, so it is clear which one fires: 800 ms of wall
  // time against 10 s of CPU, then 1 s of CPU against 20 s of wall time.
  const Case cases[] = {
      {"wall", 10, 800, "svg render failed: deadline 800 ms"},
      {"CPU", 1, 20000, "svg render failed: CPU limit 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::SetSvgHelperLimitsForTest(c.cpuSeconds, c.wallMs);
    dectest::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Decode(ToBytes(Turbulence("1000000000")), 1024, 1024).ok);
    // 8 s is above the limit meant to fire and below the other one in both rows, so a render that
    // ran on to the wrong limit fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_EQ(log.Find(c.line).size(), 1u);
  }
}

// The data: picture claims 3.4 GB; librsvg's allocation fails at the limit, the helper's peak
// stays under it, and this process holds nothing of it.
TEST_F(SvgHelperTest, HugeDataPictureStaysInsideTheBudget) {
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "256");
  const Bytes b = ToBytes(HugeDataPngSvg());
  struct rusage self0 {};
  // Taken after the document is built, so that the memory spent on making the PNG and its Base64
  // text is already in this peak and is not charged to the decode.
  getrusage(RUSAGE_SELF, &self0);
  const auto t0 = std::chrono::steady_clock::now();
  const Decoded d = Decode(b, 256, 256);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  struct rusage self1 {}, children {};
  getrusage(RUSAGE_SELF, &self1);
  // RUSAGE_CHILDREN covers children that have ended and been waited for, and its ru_maxrss is that
  // of the largest one. It has to be read after the decode, when the helper is gone.
  getrusage(RUSAGE_CHILDREN, &children);
  // Either the picture is left out or the document fails; either way nothing near 3.4 GB.
  if (d.ok) EXPECT_EQ(d.image.width, 256u);
  // ru_maxrss is in KiB on Linux, so the sum in MiB is multiplied by 1024: 643 MiB is 658,432 KiB.
  // The 256 is the budget set at the top of this test and has to change together with it.
  const long limitKb = (384 + 256 + 1 + 2) * 1024;
  EXPECT_LT(children.ru_maxrss, limitKb);
  // Peaks never go down, so the difference shows only what the decode added above the earlier
  // peak; 64 * 1024 KiB is 64 MiB.
  EXPECT_LT(self1.ru_maxrss - self0.ru_maxrss, 64 * 1024);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  std::printf("data: PNG 30000 x 30000 through the helper: helper peak %ld KiB, test process peak +%ld KiB, %lld ms\n",
              children.ru_maxrss, self1.ru_maxrss - self0.ru_maxrss,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// Zero means that no helper has started yet. The hook is a plain function pointer and can carry no
// state, hence the global; it is atomic because the threads below poll it while the decode runs.
std::atomic<int> g_helperPid{0};
void RememberPid(int pid, const char*) { g_helperPid.store(pid); }

TEST_F(SvgHelperTest, HelperKilledMidRenderAndCancel) {
  // Set before either block starts its thread: both threads wait for the number that this hook
  // stores.
  plat::SetHelperStartHookForTest(&RememberPid);
  const Bytes slow = ToBytes(Turbulence("1000000000"));
  {
    SCOPED_TRACE("killed");
    // Cleared before the thread starts; a number left from an earlier helper would end the wait at
    // once and send the signal to the wrong process.
    g_helperPid.store(0);
    dectest::LogCapture log;
    std::thread killer([] {
      while (g_helperPid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The pause lets the helper get from its start into the render, so that the signal meets it
      // at work. The render would go on far longer than 300 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(g_helperPid.load(), SIGKILL);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Decode(slow, 512, 512).ok);
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(log.Find("svg render failed: signal 9").size(), 1u);
  }
  {
    SCOPED_TRACE("cancelled");
    g_helperPid.store(0);
    // The token only points to this counter, so the counter has to outlive both the decode and the
    // thread; join comes before the end of the block for that reason.
    std::atomic<uint64_t> generation{1};
    pellcore::CancelToken token;
    token.generationNow = &generation;
    // The request belongs to generation 1. Once the thread stores 2, the current generation no
    // longer matches and the running decode counts as cancelled.
    token.generationAtRequest = 1;
    std::thread canceller([&generation] {
      while (g_helperPid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      generation.store(2);
    });
    // Calls the decoder directly, since the Decode helper above passes no token.
    pellcore::SvgDecoder decoder;
    pellcore::ImageData out;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(decoder.DecodeMemory(slow.data(), slow.size(), 512, 512, pellcore::ScaleMode::Thumbnail, out, &token));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The helper is gone: its number names no process of ours any more.
    EXPECT_NE(kill(g_helperPid.load(), 0), 0);
  }
}

// Like a module, the helper must be a file no one else could have changed; without it nothing
// is drawn, and the log says why.
TEST(SvgHelperFileTest, HelperMustBeATrustedFile) {
  const Bytes b = ToBytes(Svg("<rect width=\"100\" height=\"100\" fill=\"blue\"/>"));
  // Each row gives a state of the helper file: its mode, whether the decode must succeed, and the
  // text expected in the log, null where none is. 0757 is 0755 with write permission for others
  // added. The lambda is the decode to try in those states.
  dectest::ExpectHelperMustBeATrustedFile(pellcore::svgrender::kHelperName,
                                          {
                                              {"intact", 0755, true, nullptr},
                                              {"world-writable", 0757, false, "not used: writable by group or others"},
                                              {"missing", 0, false, "not used: No such file or directory"},
                                          },
                                          [&] { return Decode(b, 16, 16).ok; });
}

TEST(SvgRequestTest, RequestAndReplyAreChecked) {
  namespace sr = pellcore::svgrender;
  sr::Request r;
  r.boxW = 256;
  r.boxH = 128;
  r.markupBytes = 1000;
  // A reply is a header followed by the pixels of the full box, here 256 * 128 * 4 = 131,072
  // bytes. The literal 131136 in the strings below therefore fixes the header at 64 bytes.
  r.replyBytes = sr::kReplyHeader + 256 * 128 * 4;
  r.text = true;
  const std::string text = sr::FormatRequest(r);
  sr::Request back;
  ASSERT_TRUE(sr::ParseRequest(text.data(), text.size(), back));
  EXPECT_EQ(back.boxW, 256u);
  EXPECT_EQ(back.boxH, 128u);
  EXPECT_EQ(back.markupBytes, 1000u);
  EXPECT_EQ(back.replyBytes, r.replyBytes);
  EXPECT_TRUE(back.text);
  // Each string breaks one rule and keeps the rest valid. The width 65537 comes with the matching
  // size, 65537 * 4 + 64 = 262212, so only the width can be at fault. Others lack the final
  // newline, add a byte after it, start a number with 0, or give one too large for 64 bits.
  const std::string bad[] = {
      "", "pellora-svg 1 256 128 1000 131136 1", "pellora-svg 1 0 128 1000 131136 1\n",
      "pellora-svg 1 65537 1 1000 262212 0\n", "pellora-svg 1 256 128 1000 131137 1\n",  // more than the box
      "pellora-svg 1 256 128 0 131136 1\n", "pellora-svg 1 256 128 1000 131136 2\n",
      "pellora-svg 1 0256 128 1000 131136 1\n", "pellora-svg 1 256 128 99999999999999999999 131136 1\n",
      "pellora-svg 1 256 128 1000 131136 1\n ", "pellora-svg 2 256 128 1000 131136 1\n"};
  for (const std::string& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(sr::ParseRequest(t.data(), t.size(), back));
  }
  std::vector<uint8_t> file(r.replyBytes, 0);
  sr::Reply reply;
  reply.magic = sr::kReplyMagic;
  reply.width = 256;
  reply.height = 100;
  reply.done = 1;
  reply.naturalW = 512;
  reply.naturalH = 200;
  sr::WriteReplyHeader(file.data(), reply);
  sr::Reply got;
  // The reply is checked against the request it answers: 256 x 100 lies inside the box of 256 x
  // 128, so a picture smaller than the box is accepted.
  ASSERT_TRUE(sr::ReadReply(file.data(), file.size(), r, got));
  EXPECT_EQ(got.height, 100u);
  struct Bent {
    const char* name;
    uint32_t w, h, done;
    double nw;
  };
  // Each row changes one value of the reply accepted above: 257 and 129 are one past the box, done
  // = 0 marks an unfinished picture, and 1.0 / 0.0 is infinity in IEEE arithmetic.
  const Bent bent[] = {{"wider than the box", 257, 100, 1, 512}, {"taller than the box", 256, 129, 1, 512},
                       {"not done", 256, 100, 0, 512}, {"no width", 0, 100, 1, 512},
                       {"an infinite natural size", 256, 100, 1, 1.0 / 0.0}};
  for (const Bent& b : bent) {
    SCOPED_TRACE(b.name);
    // Starts from the good reply each time, so that a change made for one row does not reach the
    // next.
    sr::Reply x = reply;
    x.width = b.w;
    x.height = b.h;
    x.done = b.done;
    x.naturalW = b.nw;
    sr::WriteReplyHeader(file.data(), x);
    EXPECT_FALSE(sr::ReadReply(file.data(), file.size(), r, got));
  }
  EXPECT_FALSE(sr::ReadReply(file.data(), file.size() - 1, r, got));
}

}  // namespace
