// Values crossing to the plug-in: times, integer getters, narrow and wide text.
#include <gtest/gtest.h>

#include <string>

#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_values.h"

namespace {

using namespace tq::sz;

TEST(Values, UnixToFiletime) {
  struct Case {
    int64_t seconds;
    uint64_t ticks;
  };
  // Filetime counts 100 ns ticks from 1601, so one second adds 10,000,000. The start of 1601 is
  // -11644473600 in Unix time and gives 0; a second earlier must stay at 0 and not wrap to a huge
  // unsigned value.
  for (Case c : {Case{0, 116444736000000000ULL}, Case{-11644473600LL, 0}, Case{-11644473601LL, 0},
                 Case{1, 116444736010000000ULL}})
    EXPECT_EQ(unix_to_filetime(c.seconds), c.ticks) << c.seconds;
}

// The getters accept the integer types as long as the value fits unsigned: negatives fail in both
// widths, 5000000000 fits only 64 bits, and a bool is not taken for a number.
TEST(Values, UnsignedGetters) {
  struct Case {
    VARTYPE vt;
    uint64_t raw;
    bool ok32;
    uint32_t v32;
    bool ok64;
  };
  const Case cases[] = {
      {VT_UI8, 4294967296ULL, false, 0, true},
      {VT_UI8, 4294967295ULL, true, 4294967295u, true},
      {VT_I4, 0xFFFFFFFFu, false, 0, false},  // -1
      {VT_INT, 7, true, 7, true},
      {VT_UI2, 65535, true, 65535, true},
      {VT_UI1, 0xFF, true, 255, true},
      {VT_I8, static_cast<uint64_t>(-5), false, 0, false},
      {VT_I8, 5000000000ULL, false, 0, true},
      {VT_BOOL, 1, false, 0, false},
  };
  for (const Case& c : cases) {
    Prop p;
    p.vt = c.vt;
    p.uhVal = c.raw;
    // A recognisable start value, to show that a failed getter leaves its output alone.
    uint32_t v32 = 12345;
    EXPECT_EQ(p.get_u32(v32), c.ok32) << c.vt << " " << c.raw;
    EXPECT_EQ(v32, c.ok32 ? c.v32 : 12345u) << "left untouched on failure";
    uint64_t v64;
    EXPECT_EQ(p.get_u64(v64), c.ok64) << c.vt << " " << c.raw;
  }
}

TEST(Values, NarrowText) {
  struct Case {
    std::wstring chars;
    bool ok;
    std::string bytes;
  };
  // The embedded zero survives because the string carries its length. In the second row 0x100 does
  // not fit a byte: the call fails, yet the output holds the "A" before it.
  const Case cases[] = {
      {std::wstring(L"A\0B", 3), true, std::string("A\0B", 3)},
      {std::wstring{L'A', wchar_t(0x100), L'B'}, false, "A"},
  };
  for (const Case& c : cases) {
    Prop p;
    ASSERT_EQ(prop_set_wstr(p, c.chars), S_OK);
    std::string out = "stale";
    EXPECT_EQ(p.get_narrow(out), c.ok);
    EXPECT_EQ(out, c.bytes);
  }
  // A string type with a null pointer is a valid empty string, so the call succeeds and the old
  // output is cleared.
  Prop null;
  null.vt = VT_BSTR;
  std::string out = "stale";
  EXPECT_TRUE(null.get_narrow(out));
  EXPECT_EQ(out, "");
}

TEST(Values, WideToUtf8) {
  struct Case {
    std::wstring in;
    std::string out;
    bool privateUse;
  };
  // Surrogate halves are joined when they form a pair, and a lone half or a value above U+10FFFF
  // becomes U+FFFD. U+EF85 is encoded normally but also raises the flag.
  const Case cases[] = {
      {{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80", false},
      {{wchar_t(0xDE00)}, "\xEF\xBF\xBD", false},
      {{wchar_t(0xD83D)}, "\xEF\xBF\xBD", false},
      {{wchar_t(0xEF85)}, "\xEE\xBE\x85", true},
      {{wchar_t(0x1F600)}, "\xF0\x9F\x98\x80", false},
      {{wchar_t(0x110000)}, "\xEF\xBF\xBD", false},
      {{L'a', wchar_t(0xE9)}, "a\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    bool flag = false;
    EXPECT_EQ(from_w(c.in.data(), c.in.size(), &flag), c.out);
    EXPECT_EQ(flag, c.privateUse);
  }
  bool kept = true;
  from_w(L"plain", 5, &kept);
  EXPECT_TRUE(kept) << "the flag is never cleared";
  // A null pointer gives empty text even when the length is not zero.
  EXPECT_EQ(from_w(nullptr, 4), "");
}

TEST(Values, Utf8ToWide) {
  struct Case {
    std::string in;
    std::wstring out;
  };
  // Each byte outside a valid sequence becomes U+EF00 + byte, as the plug-in reads it back.
  auto E = [](unsigned b) { return wchar_t(0xEF00 + b); };
  // A character above U+FFFF comes out as a surrogate pair although wchar_t could hold it whole.
  // Overlong, truncated, surrogate and out-of-range sequences are escaped byte by byte: C0 80
  // becomes U+EFC0 and U+EF80.
  const Case cases[] = {
      {"\xF0\x9F\x98\x80", {wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"\xC0\x80", {E(0xC0), E(0x80)}},
      {"\xE0\x80\x80", {E(0xE0), E(0x80), E(0x80)}},
      {"\xE2\x82", {E(0xE2), E(0x82)}},
      {"\xED\xA0\x80", {E(0xED), E(0xA0), E(0x80)}},
      {"\xF4\x90\x80\x80", {E(0xF4), E(0x90), E(0x80), E(0x80)}},
      {"\xE2\x82\xAC!", {wchar_t(0x20AC), L'!'}},
      {"\xFF", {E(0xFF)}},
  };
  for (const Case& c : cases) EXPECT_EQ(to_w(c.in), c.out) << c.in;
}

TEST(Values, SettersStartFromEmpty) {
  Prop p;
  ASSERT_EQ(prop_set_str(p, "caf\xC3\xA9"), S_OK);
  std::string s;
  EXPECT_TRUE(p.get_str(s));
  EXPECT_EQ(s, "caf\xC3\xA9");
  prop_set_bool(p, true);  // the string is released first
  bool b = false;
  EXPECT_TRUE(p.get_bool(b));
  // True is stored as -1, all bits set, as the VARIANT convention has it; a 1 would not do.
  EXPECT_EQ(p.boolVal, -1);
  prop_set_unix_time(p, 0);
  uint64_t ft = 0;
  EXPECT_TRUE(p.get_filetime(ft));
  EXPECT_EQ(ft, 116444736000000000ULL);
  EXPECT_FALSE(p.get_str(s));
}

TEST(Values, PasswordBecomesAWideBstr) {
  BSTR b = password_bstr("p\xC3\xA4ss");
  ASSERT_NE(b, nullptr);
  // The length is in bytes: four characters of four bytes each. The two UTF-8 bytes of the umlaut
  // have become one character.
  EXPECT_EQ(lib().sys_string_byte_len(b), 16u);
  EXPECT_EQ(std::wstring(b), L"p\u00e4ss");
  lib().sys_free_string(b);
}

TEST(Values, SplitSpaces) {
  EXPECT_EQ(split_spaces("  tgz  tpz "), (std::vector<std::string>{"tgz", "tpz"}));
  EXPECT_TRUE(split_spaces("   ").empty());
  EXPECT_EQ(split_spaces("a\tb"), (std::vector<std::string>{"a\tb"})) << "only the space splits";
}

TEST(Values, OwnStringFunctions) {
  // This many four-byte characters nearly exhausts a 32-bit byte count, so the request has to be
  // refused with null.
  EXPECT_EQ(my_alloc_len(nullptr, 0x3FFFFFFD), nullptr);
  // Without a source only the room is made. The contents are therefore not looked at, just the
  // terminator after the three characters, which the byte length of 12 leaves out.
  BSTR b = my_alloc_len(nullptr, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(my_byte_len(b), 12u);
  EXPECT_EQ(b[3], 0);
  PROPVARIANT v{};
  v.vt = VT_BSTR;
  // From here the variant owns the string, and clearing it replaces a separate call of my_free.
  v.bstrVal = b;
  EXPECT_EQ(my_var_clear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(my_byte_len(nullptr), 0u);
  my_free(nullptr);
}

}  // namespace
