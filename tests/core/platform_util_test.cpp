/*
 * Pins down the image size guard, the decode budget, the clock helpers and the conversions between
 * byte strings and wide strings. The budget depends on two process-wide inputs, an environment
 * variable and a memory probe, which scoped objects set for the length of a block; it is worked
 * out at each call, so those objects must be alive when the budget is asked for. A usable variable
 * wins over the memory rule. The text conversions replace what is ill-formed, whereas the path
 * conversions keep each such byte so that it can be restored. The expected strings take wchar_t to
 * be 32 bits wide, one element per code point.
 */
#include "core/PlatformUtil.h"

#include <gtest/gtest.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/time/SystemFacts.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kGiB = 1024ull * kMiB;

// Fixes what the memory probe reports until the object goes out of scope; nullopt makes the query
// fail. The probe is process-wide and the destructor clears it rather than restoring an earlier
// one, so two of these must not be nested.
struct FixedMemory {
  explicit FixedMemory(std::optional<uint64_t> bytes) {
    // The value is captured by copy because the probe outlives the constructor's argument.
    plat::SetMemoryProbeForTest([bytes](uint64_t& b) {
      b = bytes.value_or(0);
      return bytes.has_value();
    });
  }
  ~FixedMemory() { plat::SetMemoryProbeForTest({}); }
};

TEST(SafeCalcImageBuffer, SidesAndPixelCount) {
  struct Case {
    uint32_t w, h;
    // Bytes at four per pixel, or 0 for a refusal. Both sides must be 1 to 65,536 and the product
    // at most 2^29 pixels. The largest accepted result, 2^31, no longer fits a signed 32-bit
    // integer, and in the last case the pixel count times four would overflow even 64 bits.
    uint64_t want;
  } cases[] = {
      {65536, 8192, 2147483648ull},  // exactly 2^29 pixels
      {65536, 8193, 0},
      {8193, 65536, 0},
      {23170, 23170, 23170ull * 23170 * 4},  // just under 2^29 with neither side at the limit
      {23171, 23170, 0},                     // just over
      {65536, 1, 65536ull * 4},
      {1, 65536, 65536ull * 4},
      {65537, 1, 0},
      {1, 65537, 0},
      {0, 10, 0},
      {10, 0, 0},
      {1, 1, 4},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pellcore::SafeCalcImageBuffer(c.w, c.h), c.want) << c.w << " x " << c.h;
}

TEST(ImageDecodeBudget, EnvironmentValue) {
  FixedMemory mem(8 * kGiB);  // the memory rule alone would give 2 GiB
  const uint64_t fallback = 2 * kGiB;
  // The number is read as MiB and clamped to 64 to 16,384, with leading blanks, a plus sign and
  // trailing text tolerated. Zero or no number at all falls back to the memory rule, as does a
  // value of 32 characters or more.
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  } cases[] = {
      {"10", 64 * kMiB},
      {"64", 64 * kMiB},
      {"100", 100 * kMiB},
      {"16384", 16384 * kMiB},
      {"100000", 16384 * kMiB},
      {"99999999999999999999999", 16384 * kMiB},  // strtoull saturates
      {"512abc", 512 * kMiB},
      {"  300", 300 * kMiB},
      {"+300", 300 * kMiB},
      {"0", fallback},
      {"abc", fallback},
      {"", fallback},
      {std::string(31, '7'), 16384 * kMiB},
      {std::string(32, '7'), fallback},  // too long to be taken
      {std::nullopt, fallback},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", c.value);
    EXPECT_EQ(pellcore::ImageDecodeBudgetBytes(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(ImageDecodeBudget, ReadsEnvironmentAtEveryCall) {
  FixedMemory mem(8 * kGiB);
  {
    testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", "100");
    EXPECT_EQ(pellcore::ImageDecodeBudgetBytes(), 100 * kMiB);
  }
  {
    testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", "200");
    EXPECT_EQ(pellcore::ImageDecodeBudgetBytes(), 200 * kMiB);
  }
  // With the variable gone the memory rule applies again, so neither earlier value was remembered.
  testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", std::nullopt);
  EXPECT_EQ(pellcore::ImageDecodeBudgetBytes(), 2 * kGiB);
}

TEST(ImageDecodeBudget, AvailableMemory) {
  testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", std::nullopt);
  struct Case {
    // Half of the available memory is taken and then held between 256 MiB and 2 GiB. A failed
    // query gives the upper bound, whereas a successful answer of 0 gives the lower one, so the
    // two must not be merged.
    std::optional<uint64_t> available;
    uint64_t want;
  } cases[] = {
      {400 * kMiB, 256 * kMiB},
      {0, 256 * kMiB},
      {512 * kMiB - 1, 256 * kMiB},
      {512 * kMiB, 256 * kMiB},
      {1 * kGiB + 2, 512 * kMiB + 1},
      {3 * kGiB, 3 * kGiB / 2},
      {4 * kGiB, 2 * kGiB},
      {8 * kGiB, 2 * kGiB},
      {std::nullopt, 2 * kGiB},  // the query failed
  };
  for (const Case& c : cases) {
    FixedMemory mem(c.available);
    EXPECT_EQ(pellcore::ImageDecodeBudgetBytes(), c.want)
        << (c.available ? std::to_string(*c.available) : "query failed");
  }
}

TEST(AvailablePhysicalMemory, FailureGivesZero) {
  FixedMemory mem(std::nullopt);
  // Starts at a non-zero value, so the 0 checked below proves that the output is written on
  // failure too.
  uint64_t bytes = 99;
  EXPECT_FALSE(pellcore::AvailablePhysicalMemory(bytes));
  EXPECT_EQ(bytes, 0u);
}

TEST(QpcClock, TicksAreHundredNanoseconds) {
  // A tick is 100 ns, so 10,000 ticks make one millisecond. Negative differences keep their sign.
  EXPECT_EQ(pellcore::QpcToMs(10000000), 1000.0);
  EXPECT_EQ(pellcore::QpcToMs(0), 0.0);
  EXPECT_EQ(pellcore::QpcToMs(15), 0.0015);
  EXPECT_EQ(pellcore::QpcToMs(-10000), -1.0);
  auto monoTicks = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Reads the same monotonic clock and truncates to whole ticks the same way; another clock or
    // rounding would break the bracket around QpcNow.
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  };
  int64_t before = monoTicks();
  int64_t now = pellcore::QpcNow();
  int64_t after = monoTicks();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  double ms = pellcore::QpcNowMs();
  EXPECT_GE(ms, pellcore::QpcToMs(now));
}

TEST(WideToUtf8, EncodesAndReplacesInvalidCodePoints) {
  struct Case {
    // The single-element cases sit on both sides of each change in encoded length, such as 0x7F
    // and 0x80 or 0x7FF and 0x800. Surrogates and values above 0x10FFFF become EF BF BD, the
    // encoding of U+FFFD; -1 checks that a signed wchar_t is not mistaken for a small value.
    std::wstring in;
    std::vector<uint8_t> want;
  } cases[] = {
      {L"", {}},
      {L"abc", {'a', 'b', 'c'}},
      {std::wstring(1, L'\0'), {0x00}},
      {std::wstring{L'\x7F'}, {0x7F}},
      {std::wstring{L'\x80'}, {0xC2, 0x80}},
      {std::wstring{L'\x7FF'}, {0xDF, 0xBF}},
      {std::wstring{L'\x800'}, {0xE0, 0xA0, 0x80}},
      {std::wstring{L'\xD7FF'}, {0xED, 0x9F, 0xBF}},
      {std::wstring{static_cast<wchar_t>(0xD800)}, {0xEF, 0xBF, 0xBD}},
      {std::wstring{static_cast<wchar_t>(0xDFFF)}, {0xEF, 0xBF, 0xBD}},
      {std::wstring{L'\xE000'}, {0xEE, 0x80, 0x80}},
      {std::wstring{L'\xFFFF'}, {0xEF, 0xBF, 0xBF}},
      // A UTF-16 pair stored as two elements is not paired up.
      {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)},
       {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}},
      {std::wstring{static_cast<wchar_t>(0x1F600)}, {0xF0, 0x9F, 0x98, 0x80}},
      {std::wstring{static_cast<wchar_t>(0x10FFFF)}, {0xF4, 0x8F, 0xBF, 0xBF}},
      {std::wstring{static_cast<wchar_t>(0x110000)}, {0xEF, 0xBF, 0xBD}},
      {std::wstring{static_cast<wchar_t>(0x7FFFFFFF)}, {0xEF, 0xBF, 0xBD}},
      {std::wstring{static_cast<wchar_t>(-1)}, {0xEF, 0xBF, 0xBD}},
      {L"\uD55C\uAE00", {0xED, 0x95, 0x9C, 0xEA, 0xB8, 0x80}},
  };
  for (const Case& c : cases) {
    // Comparing byte vectors makes failures print as numbers and keeps embedded zero bytes
    // visible.
    std::string out = pellcore::WideToUtf8(c.in);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.want) << "case of " << c.in.size() << " elements";
  }
}

TEST(Utf8ToWide, IllFormedPiecesBecomeOneReplacementEach) {
  const wchar_t R = 0xFFFD;
  struct Case {
    const char* name;
    // A complete sequence with a forbidden value counts as one piece, so ED A0 80 gives one
    // replacement, where the Unicode maximal-subpart practice would give three. A sequence that
    // breaks off is replaced once and the breaking byte is read afresh: E2 82 41 gives a
    // replacement and then 'A'. F8 opens nothing, so each of its five bytes is replaced
    // separately.
    std::vector<uint8_t> in;
    std::wstring want;
  } cases[] = {
      {"empty", {}, L""},
      {"ascii with nul", {'a', 0, 'b'}, std::wstring{L'a', L'\0', L'b'}},
      {"two-byte min", {0xC2, 0x80}, std::wstring{L'\x80'}},
      {"three-byte", {0xE2, 0x82, 0xAC}, L"\u20AC"},
      {"four-byte", {0xF0, 0x9F, 0x98, 0x80}, std::wstring{static_cast<wchar_t>(0x1F600)}},
      {"max code point", {0xF4, 0x8F, 0xBF, 0xBF}, std::wstring{static_cast<wchar_t>(0x10FFFF)}},
      {"after surrogates", {0xEE, 0x80, 0x80}, std::wstring{L'\xE000'}},
      // overlong forms
      {"overlong nul", {0xC0, 0x80}, std::wstring{R}},
      {"overlong C1", {0xC1, 0xBF}, std::wstring{R}},
      {"overlong three", {0xE0, 0x80, 0xAF}, std::wstring{R}},
      {"overlong four", {0xF0, 0x8F, 0xBF, 0xBF}, std::wstring{R}},
      // encoded surrogates
      {"high surrogate", {0xED, 0xA0, 0x80}, std::wstring{R}},
      {"low surrogate", {0xED, 0xBF, 0xBF}, std::wstring{R}},
      {"surrogate pair as two", {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, std::wstring{R, R}},
      // above U+10FFFF
      {"F4 90", {0xF4, 0x90, 0x80, 0x80}, std::wstring{R}},
      {"F7 BF", {0xF7, 0xBF, 0xBF, 0xBF}, std::wstring{R}},
      // truncated sequences resume at the byte that broke them
      {"broken by ascii", {0xE2, 0x82, 0x41}, std::wstring{R, L'A'}},
      {"ends after lead", {0xC3}, std::wstring{R}},
      {"ends mid three", {0xE2, 0x82}, std::wstring{R}},
      {"ends mid four", {0xF0, 0x9F, 0x98}, std::wstring{R}},
      {"broken by lead", {0xE2, 0xC3, 0xA9}, std::wstring{R, L'\xE9'}},
      {"lead then lead", {0xF0, 0xF0, 0x9F, 0x98, 0x80}, std::wstring{R, static_cast<wchar_t>(0x1F600)}},
      // bytes that open nothing
      {"lone continuation", {0x80}, std::wstring{R}},
      {"continuations", {0x80, 0xBF, 'x'}, std::wstring{R, R, L'x'}},
      {"F8", {0xF8, 0x88, 0x80, 0x80, 0x80}, std::wstring{R, R, R, R, R}},
      {"FF", {0xFF}, std::wstring{R}},
      {"FE then ascii", {0xFE, 'z'}, std::wstring{R, L'z'}},
  };
  for (const Case& c : cases) {
    // Built from iterators so that the zero byte in the second case does not end the string.
    std::string in(c.in.begin(), c.in.end());
    EXPECT_EQ(pellcore::Utf8ToWide(in), c.want) << c.name;
  }
}

TEST(Utf8Conversions, EveryScalarValueRoundTrips) {
  std::wstring all;
  // Surrogates are left out because they would come back as U+FFFD. That leaves 1,112,064 values.
  for (uint32_t c = 0; c < 0x110000; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(static_cast<wchar_t>(c));
  std::string utf8 = pellcore::WideToUtf8(all);
  std::wstring back = pellcore::Utf8ToWide(utf8);
  ASSERT_EQ(back.size(), all.size());
  // A plain boolean check avoids printing two strings of over a million elements on failure.
  EXPECT_TRUE(back == all);
}

}  // namespace

namespace {

// Paths are bytes: any byte string survives the trip through the engine's wide strings.
TEST(PathConversions, AnyBytesRoundTrip) {
  struct Case {
    const char* name;
    // A byte that is not part of valid UTF-8 becomes 0xDC00 plus its value, so FF turns into DCFF.
    // Valid UTF-8 never decodes to a surrogate, which keeps these escapes apart from real text and
    // makes the way back unambiguous.
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"plain", "/tmp/a.png", L"/tmp/a.png"},
      {"utf-8 stays text", "/tmp/\xC3\xA9.png", L"/tmp/\u00E9.png"},
      {"stray bytes", "bad_\xFF\xFE_name.webp", std::wstring(L"bad_") + wchar_t(0xDCFF) + wchar_t(0xDCFE) + L"_name.webp"},
      {"overlong", "\xC0\x80", std::wstring{wchar_t(0xDCC0), wchar_t(0xDC80)}},
      {"encoded surrogate", "\xED\xA0\x80", std::wstring{wchar_t(0xDCED), wchar_t(0xDCA0), wchar_t(0xDC80)}},
      {"cut sequence", "\xE2\x82", std::wstring{wchar_t(0xDCE2), wchar_t(0xDC82)}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::wstring{wchar_t(0xDCF4), wchar_t(0xDC90), wchar_t(0xDC80), wchar_t(0xDC80)}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(pellcore::PathToWide(c.bytes) == c.wide) << c.name;
    EXPECT_EQ(pellcore::WideToPath(c.wide), c.bytes) << c.name;
  }
  std::string every;
  // Zero is left out, as a path cannot contain it. In ascending order no lead byte is followed by
  // a continuation byte, so all bytes from 0x80 up take the escape route.
  for (int b = 1; b < 256; ++b) every.push_back(char(b));
  EXPECT_EQ(pellcore::WideToPath(pellcore::PathToWide(every)), every);
}

}  // namespace
