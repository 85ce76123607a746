// The SVG decoder: the markup screen's limits, the size rules, SVGZ, pixels against
// rsvg-convert, and documents that name files of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ImageFormats.h"
#include "core/decoders/modules/svg/SvgDecoder.h"
#include "core/decoders/modules/svg/SvgScan.h"
#include "tests/core/decoders/DecoderTestUtil.h"

// Text drawn through pango leaves fontconfig's process-wide caches behind; they are the
// library's, kept until exit, not a leak of the decoder.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

using Bytes = std::vector<uint8_t>;
namespace scan = pellcore::svgscan;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Svg(const std::string& body, const std::string& attrs = "width=\"100\" height=\"100\"") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" " + attrs + ">" +
         body + "</svg>";
}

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
    if (i + 1 < n) s += " fill=\"url(#g" + std::to_string(i + 1) + ")\"";
    s += "/>";
  }
  return Svg(s);
}

struct Decoded {
  bool ok = false;
  pellcore::ImageData image;
};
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
    EXPECT_STREQ(reason, c.reason) << "depth " << r.maxDepth << " refdepth " << r.refDepth << " expand " << r.expansion;
  }
  // The cycle's closing reference counts for neither expansion nor depth.
  const std::string cycle = cases[1].markup;
  scan::ScanResult r;
  scan::Scan(reinterpret_cast<const uint8_t*>(cycle.data()), cycle.size(), r);
  EXPECT_EQ(r.refDepth, 1u);
  EXPECT_LT(r.expansion, 20u);
}

TEST(SvgScanTest, RejectedDocumentLogsOneLineAndFails) {
  dectest::LogCapture log;
  const Decoded d = Decode(ToBytes(BillionLaughs()), 64, 64);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(log.Find("svg reject=use-expansion depth=").size(), 1u);
}

TEST(SvgScanTest, DashPatterns) {
  struct Case {
    const char* name;
    std::string markup;
    size_t records;
    size_t renamed;
  };
  const std::string line = "<line x1=\"0\" y1=\"50\" x2=\"1000\" y2=\"50\" stroke=\"black\" ";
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
    Bytes m = ToBytes(c.markup);
    scan::ScanResult r;
    ASSERT_EQ(scan::Scan(m.data(), m.size(), r), nullptr);
    EXPECT_EQ(r.dashes.size(), c.records);
    EXPECT_EQ(scan::NeutralizeDashes(m.data(), m.size(), r), c.renamed);
    const std::string after(m.begin(), m.end());
    EXPECT_EQ(after.size(), c.markup.size());
    if (c.records > 0) {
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
    EXPECT_EQ(d.image.stride, c.w * 4);
  }
}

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
  const Bytes z = dectest::MakeFile(dir_, "gzip -9 -n -c a.svg > a.svgz", "a.svgz");
  const Bytes big = dectest::MakeFile(dir_, "gzip -9 -n -c big.svg > big.svgz", "big.svgz");
  // A trailer that claims 10 bytes, or 4 GiB: the stream no longer checks out and is refused
  // without reserving what the trailer claims.
  Bytes lying = big, absurd = z;
  const uint8_t ten[4] = {10, 0, 0, 0}, huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(lying.data() + lying.size() - 4, ten, 4);
  std::memcpy(absurd.data() + absurd.size() - 4, huge, 4);
  Bytes corrupt = z;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  };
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
  ASSERT_EQ(ref.size(), 60u * 40 * 4);
  const Decoded d = Decode(testsupport::ReadBytes(dir_ / "d.svg"), 60, 60);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.image.width, 60u);
  ASSERT_EQ(d.image.height, 40u);
  int worst = 0;
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 60; ++x) {
      const auto p = dectest::PixelAt(d.image, x, y);
      const uint8_t* r = &ref[(size_t(y) * 60 + x) * 4];
      worst = std::max({worst, std::abs(p.r - r[0]), std::abs(p.g - r[1]), std::abs(p.b - r[2]), std::abs(p.a - r[3])});
    }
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
    for (uint32_t y = 2; y < d.image.height; ++y)
      for (uint32_t x = 2; x < d.image.width; ++x) painted += dectest::PixelAt(d.image, x, y).a != 0;
    EXPECT_EQ(painted, 0u);
  }
}

TEST(SvgDecoderTest, BrokenDocumentsFail) {
  const std::string good = Svg("<rect width=\"10\" height=\"10\"/>");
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
    if (std::string(row.decoder) == "svg") continue;
    SCOPED_TRACE(row.label);
    pellcore::DecoderSlot other;
    pellcore::IDecoder* d = pellcore::BuildDecoder(row, other);
    pellcore::ImageData o;
    EXPECT_FALSE(d && d->DecodeMemory(b.data(), b.size(), 32, 32, pellcore::ScaleMode::Thumbnail, o, nullptr));
  }
}

}  // namespace
