// XMP packets flattened into rows, and ICC profiles summarised from their header and tags.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstring>

#include "core/meta/IccSummary.h"
#include "core/meta/MetaContainers.h"
#include "core/meta/MetaDump.h"
#include "core/meta/XmpFlatten.h"
#include "tests/core/meta/meta_testutil.h"
#include "tests/support/IccProfiles.h"

namespace {

using namespace metatest;
using Rows = pellcore::MetaPairs;

// Each call starts from a fresh dump, so the row and byte counts that a test reads belong to this
// one input. The size is passed explicitly, which lets an empty string go through the same path.
pellcore::MetaDump Flatten(const std::string& xml) {
  pellcore::MetaDump d;
  pellcore::FlattenXmpPacket(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), d);
  return d;
}

// Both arguments are pasted in without escaping, so a case can supply broken markup on purpose.
// The attribute text lands directly behind rdf:about='' and therefore has to begin with a blank.
std::string Packet(const std::string& body, const std::string& descriptionAttributes = "") {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='T'>"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about=''" +
         descriptionAttributes + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

struct XmpCase {
  const char* name;
  std::string xml;
  Rows rows;
};

// The expected rows fix the flattening rules. Namespace declarations, rdf:about and x:xmptk give
// no row, and attributes come before child elements. List items are trimmed, empty ones are
// dropped and the rest are joined with "; ", so " a ", "\n b\t" and "" become "a; b". Unknown or
// out-of-range entities such as &foo; and &#x110000; vanish, while a lone & stays.
std::vector<XmpCase> XmpCases() {
  return {
      {"attribute_rating", Packet("", " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='5'"), {{L"xmp:Rating", L"5"}}},
      {"bag_with_blanks_and_an_empty_item",
       Packet("<dc:subject><rdf:Bag><rdf:li> a </rdf:li><rdf:li>\n b\t</rdf:li><rdf:li></rdf:li></rdf:Bag></dc:subject>"),
       {{L"dc:subject", L"a; b"}}},
      {"alt_title_in_two_languages",
       Packet("<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Hello</rdf:li><rdf:li xml:lang='de'>Hallo</rdf:li>"
              "</rdf:Alt></dc:title>"),
       {{L"dc:title", L"Hello; Hallo"}}},
      {"flash_fields_without_their_parent",
       Packet("<exif:Flash rdf:parseType='Resource'><exif:Fired>False</exif:Fired><exif:Mode>0</exif:Mode></exif:Flash>"),
       {{L"exif:Fired", L"False"}, {L"exif:Mode", L"0"}}},
      {"entities", Packet("<dc:rights>a&amp;b&#xE9;&#233;&foo;&;&#0;&#x110000;c &</dc:rights>"),
       {{L"dc:rights", L"a&b\u00E9\u00E9c &"}}},
      {"cdata_and_attribute_entities",
       Packet("<dc:source><![CDATA[<raw> & text]]></dc:source>", " xmlns:a='u' a:q='&lt;&quot;&apos;&gt;'"),
       {{L"a:q", L"<\"'>"}, {L"dc:source", L"<raw> & text"}}},
      {"text_outside_and_unprefixed_names", "loose text<root><plain>text</plain></root>", {}},
      {"unterminated_comment",
       Packet("<dc:format>image/jpeg</dc:format><!-- never closed <dc:creator>lost</dc:creator>"),
       {{L"dc:format", L"image/jpeg"}}},
      {"unquoted_value_ends_the_tag", "<rdf:Description a:x=1 a:y='2'><a:z>3</a:z></rdf:Description>",
       {{L"a:z", L"3"}}},
  };
}

TEST(XmpFlatten, Cases) {
  for (const XmpCase& c : XmpCases()) {
    const pellcore::MetaDump d = Flatten(c.xml);
    EXPECT_EQ(d.xmp, c.rows) << c.name;
    // The flag and the byte count record that a packet was seen, so they are set even for the case
    // that yields no rows.
    EXPECT_TRUE(d.hasXmp) << c.name;
    EXPECT_EQ(d.xmpBytes, c.xml.size()) << c.name;
  }
}

TEST(XmpFlatten, BoundedValuesRowsDepthAndAttributes) {
  const pellcore::MetaDump longValue = Flatten(Packet("<dc:description>" + std::string(10000, 'v') + "</dc:description>"));
  ASSERT_EQ(longValue.xmp.size(), 1u);
  // The value is cut at 8192 characters rather than dropped, so the row survives with its
  // beginning.
  EXPECT_EQ(longValue.xmp[0].second, std::wstring(8192, L'v'));

  std::string many;
  // The 300 names all differ, so the 256 rows counted below come from the limit and not from
  // merging equal names.
  for (int i = 0; i < 300; ++i) many += "<p:k" + std::to_string(i) + ">v</p:k" + std::to_string(i) + ">";
  const std::string packet = Packet(many);
  pellcore::MetaDump twice = Flatten(packet);
  EXPECT_EQ(twice.xmp.size(), 256u);
  // A second packet goes into the same dump. The row limit applies to the dump as a whole, while
  // the byte count keeps adding up.
  pellcore::FlattenXmpPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), twice);
  EXPECT_EQ(twice.xmp.size(), 256u);
  EXPECT_EQ(twice.xmpBytes, 2 * packet.size());

  // The nesting of 10000 elements is far deeper than real metadata and must neither exhaust the
  // stack nor produce a row per level.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<p:d>";
  deep += "x";
  for (int i = 0; i < 10000; ++i) deep += "</p:d>";
  const pellcore::MetaDump nested = Flatten(deep);
  EXPECT_EQ(nested.xmp.size(), 1u);  // the innermost tracked element holds the text

  // With 100000 attributes on a single element, the limit that takes effect is 64 per element,
  // well before the 256 rows of a dump.
  std::string wide = "<rdf:Description";
  for (int i = 0; i < 100000; ++i) wide += " p:a" + std::to_string(i) + "='v'";
  wide += "/>";
  const pellcore::MetaDump attributes = Flatten(wide);
  EXPECT_EQ(attributes.xmp.size(), 64u);
  EXPECT_TRUE(Flatten("").xmp.empty());
}

TEST(XmpFlatten, DecodeXmlEntitiesKeepsAnAmpersandWithoutSemicolonNearby) {
  // The semicolon comes too far behind the ampersand for this to count as an entity, so the text
  // stays as it is. A short unknown name like &foo; is removed instead.
  EXPECT_EQ(pellcore::DecodeXmlEntities("a &verylongname; b"), "a &verylongname; b");
  // The expected literal is split because A is a hex digit and would otherwise be read as part of
  // the \x80 escape.
  EXPECT_EQ(pellcore::DecodeXmlEntities("&#x1F600;&#X41;&#65;"), "\xF0\x9F\x98\x80" "AA");
  // Numeric references with a bad digit or no digits are removed whole, leaving no partial text
  // behind.
  EXPECT_EQ(pellcore::DecodeXmlEntities("&#12a;&#x;"), "");
}

// Replaces the description of a built-in sRGB profile with the given translations. The country
// follows from the first letter of the language, so only "en" and "de" get a fitting one.
std::vector<uint8_t> DescriptionProfile(const std::vector<std::pair<const char*, const wchar_t*>>& records) {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsMLU* mlu = cmsMLUalloc(nullptr, 2);
  for (const auto& [lang, text] : records) cmsMLUsetWide(mlu, lang, lang[0] == 'e' ? "US" : "DE", text);
  // Little CMS stores its own copy of the tag, so the list can be freed right after the write.
  cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  return testsupport::SaveAndClose(p);
}

// A profile written by hand: the header, one tag entry and a v2 "desc" tag.
Bytes HandProfile(uint32_t asciiLength, const std::string& text, bool zeroClass) {
  // Header fields sit at fixed offsets: version at 8, class at 12, colour space at 16 and
  // connection space at 20. The bytes 2 and 0x40 read as 2.4.0, one nibble each for the last two
  // numbers.
  Bytes p(128, 0);
  p[8] = 2;
  p[9] = 0x40;
  if (!zeroClass) std::memcpy(p.data() + 12, "scnr", 4);
  std::memcpy(p.data() + 16, "GRAY", 4);
  std::memcpy(p.data() + 20, "Lab ", 4);
  PutBe32(p, 1);
  Append(p, "desc");
  // The tag data starts at 144, which is the 128-byte header, the 4-byte tag count and one 12-byte
  // tag entry.
  PutBe32(p, 144);
  // The tag size follows the real text, while asciiLength is written as given, so the two can
  // disagree. "Hello" gives 17 bytes, and a declared length of 50 then reaches past the tag.
  const uint32_t tagSize = 12 + static_cast<uint32_t>(text.size());
  PutBe32(p, tagSize);
  Append(p, "desc");
  PutBe32(p, 0);
  PutBe32(p, asciiLength);
  Append(p, text);
  return p;
}

TEST(IccSummary, Rows) {
  struct Case {
    const char* name;
    Bytes profile;
    Rows rows;
  };
  const Bytes srgb = testsupport::SrgbProfileBytes();
  const Bytes v2 = testsupport::RgbProfileBytes({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}},
                                                cmsBuildGamma(nullptr, 2.2), 2.1);
  // 132 bytes are the header plus a tag count of zero, the shortest input that still gives rows.
  Bytes count0(132, 0);
  const Case cases[] = {
      {"v4_mluc", srgb, {{L"desc", L"sRGB built-in"}, {L"ver", L"4.4.0"}, {L"class", L"mntr"}, {L"cs", L"RGB"}, {L"pcs", L"XYZ"}}},
      {"v2_desc", v2, {{L"desc", L"RGB built-in"}, {L"ver", L"2.1.0"}, {L"class", L"mntr"}, {L"cs", L"RGB"}, {L"pcs", L"XYZ"}}},
      {"mluc_english_first", DescriptionProfile({{"en", L"English"}, {"de", L"Deutsch"}}), {{L"desc", L"English"}}},
      {"desc_length_counts_its_nul", HandProfile(6, std::string("Hello\0", 6), false),
       {{L"desc", L"Hello"}, {L"ver", L"2.4.0"}, {L"class", L"scnr"}, {L"cs", L"GRAY"}, {L"pcs", L"Lab"}}},
      {"zero_class_still_a_row", HandProfile(0, "Hello", true),
       {{L"ver", L"2.4.0"}, {L"class", L""}, {L"cs", L"GRAY"}, {L"pcs", L"Lab"}}},
      {"desc_longer_than_its_tag", HandProfile(50, "Hello", false),
       {{L"ver", L"2.4.0"}, {L"class", L"scnr"}, {L"cs", L"GRAY"}, {L"pcs", L"Lab"}}},
      {"exactly_132_without_tags", count0, {{L"ver", L"0.0.0"}, {L"class", L""}, {L"cs", L""}, {L"pcs", L""}}},
  };
  for (const Case& c : cases) {
    pellcore::MetaDump d;
    pellcore::SummarizeIccProfile(c.profile.data(), c.profile.size(), d);
    // This case lists only the description, so the version and colour rows behind it are not
    // compared.
    if (std::string(c.name) == "mluc_english_first")
      EXPECT_EQ(d.icc.at(0), c.rows[0]) << c.name;
    else
      EXPECT_EQ(d.icc, c.rows) << c.name;
    EXPECT_TRUE(d.hasIcc) << c.name;
    EXPECT_EQ(d.iccBytes, c.profile.size()) << c.name;
  }
  pellcore::MetaDump none;
  // One byte short of the minimum, the call leaves the dump without rows and without the flag.
  pellcore::SummarizeIccProfile(srgb.data(), 131, none);
  EXPECT_FALSE(none.hasIcc);
  EXPECT_TRUE(none.icc.empty());
}

// APP2 segments carrying the profile in the given chunk order (sequence numbers from 1).
Bytes JpegWithIccChunks(const Bytes& profile, size_t pieces, const std::vector<size_t>& order, bool junk65th = false) {
  std::vector<Bytes> segments;
  // Rounds up so that the pieces cover the whole profile: 131 bytes in 2 pieces give a step of 66,
  // hence chunks of 66 and 65 bytes.
  const size_t step = (profile.size() + pieces - 1) / pieces;
  for (size_t i : order) {
    // The explicit length 12 keeps the terminating NUL, which is part of the APP2 identifier.
    Bytes c = B(std::string("ICC_PROFILE\0", 12));
    c.push_back(static_cast<uint8_t>(i + 1));
    c.push_back(static_cast<uint8_t>(pieces));
    // Both ends are clamped to the profile size, so a late piece can be short or empty but never
    // reads past the end.
    const size_t from = std::min(profile.size(), i * step), to = std::min(profile.size(), from + step);
    c.insert(c.end(), profile.begin() + static_cast<long>(from), profile.begin() + static_cast<long>(to));
    segments.push_back(Segment(0xE2, c));
  }
  if (junk65th) {
    // The extra segment carries sequence number 0 and a total of 65, which contradicts the real
    // chunks. Its filler bytes would spoil the profile if they were joined in.
    Bytes c = B(std::string("ICC_PROFILE\0", 12));
    Append(c, Bytes{0, 65});
    c.resize(c.size() + 200, 0xEE);
    segments.push_back(Segment(0xE2, c));
  }
  return Jpeg(segments);
}

// Returns different markers for no ICC rows at all and for rows that do not start with a
// description, so a test can tell a rejected profile from one without that tag.
std::wstring JpegIccDescription(const Bytes& jpeg) {
  pellcore::ExifInfo info;
  pellcore::MetaDump d;
  pellcore::ParseJpegContainer(jpeg.data(), jpeg.size(), info, &d);
  return d.icc.empty() ? L"<none>" : d.icc[0].first == L"desc" ? d.icc[0].second : L"<no desc>";
}

TEST(IccSummary, JpegChunksAreSortedJoinedAndBounded) {
  const Bytes srgb = testsupport::SrgbProfileBytes();
  EXPECT_EQ(JpegIccDescription(JpegWithIccChunks(srgb, 3, {1, 0, 2})), L"sRGB built-in");
  std::vector<size_t> all;
  for (size_t i = 0; i < 64; ++i) all.push_back(i);
  EXPECT_EQ(JpegIccDescription(JpegWithIccChunks(srgb, 64, all, true)), L"sRGB built-in");
  // The joined length counts, not the chunk length: 131 bytes stay below the minimum of 132.
  Bytes small(srgb.begin(), srgb.begin() + 131);
  EXPECT_EQ(JpegIccDescription(JpegWithIccChunks(small, 2, {0, 1})), L"<none>");
  Bytes header(srgb.begin(), srgb.begin() + 132);
  // Clearing the tag count at offset 128 leaves a valid header without tags, so the version row
  // comes first.
  header[128] = header[129] = header[130] = header[131] = 0;
  EXPECT_EQ(JpegIccDescription(JpegWithIccChunks(header, 2, {0, 1})), L"<no desc>");
}

TEST(IccSummary, FourccDropsUnprintableBytesAndTrailingBlanks) {
  // Four bytes are read without relying on a terminator, and the blank that pads "RGB " is not
  // kept.
  EXPECT_EQ(pellcore::IccFourcc(reinterpret_cast<const uint8_t*>("RGB ")), L"RGB");
  EXPECT_EQ(pellcore::IccFourcc(reinterpret_cast<const uint8_t*>("m\x01tr")), L"mtr");
}

}  // namespace
