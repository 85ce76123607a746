// Legacy Windows and DOS code pages: conversion tables built once per page from the
// host converter and patched to the Windows mappings, decoding, encoding, and the pages
// that go with the user's languages. Page 0 is the system ANSI page, 65001 is UTF-8.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tq/core/unicode.h"

namespace tq {

// One page's cells. A cell >= 0 is a defined code point; a negative cell is undefined
// and its low 21 bits carry the code point the detector reads for it.
struct CpTable {
  int32_t cp = 0;
  int32_t default_char = 0x3F;
  int32_t single[256] = {};
  int16_t lead_index[256] = {};
  std::vector<int32_t> pairs;  // lead count x 256, indexed by lead_index * 256 + trail

  bool is_lead(uint8_t b) const { return lead_index[b] >= 0; }
  int32_t pair(uint8_t lead, uint8_t trail) const {
    return pairs[static_cast<size_t>(lead_index[lead]) * 256 + trail];
  }
};

constexpr uint32_t kCellCodeMask = 0x1FFFFF;
inline bool cell_defined(int32_t cell) { return cell >= 0; }
inline uint32_t cell_code(int32_t cell) { return static_cast<uint32_t>(cell) & kCellCodeMask; }

// Code point -> byte value (0x00-0xFF) or lead * 256 + trail.
using CpReverse = std::unordered_map<uint32_t, uint16_t>;

// The page's table, built on first use; nullptr for a page without one.
const CpTable* table_for(int cp);
// The page's encoding map, built on first use; nullptr when the page has no table.
const CpReverse* reverse_for(int cp);
// The encoding map of a table: single bytes first, then pairs in byte order; the first
// cell that holds a code point keeps it.
CpReverse make_reverse(const CpTable& table);
bool is_dbcs_codepage(int cp);

int system_codepage();
int system_oem_codepage();
// The OEM page that goes with an ANSI page.
int oem_for(int cp);
// 932, 936, 949 or 950: the first East-Asian page among the preferred languages, else 949.
int device_cjk_codepage();
// (ANSI, OEM) for a language tag such as "ko-KR" or "zh_Hant_HK".
std::pair<int, int> codepages_for_tag(const std::string& tag);
// Pages a user could have typed this text in, by the scripts it holds.
std::vector<int> codepages_for_text(const std::string& utf8);

// Bytes in `cp` to UTF-8. Strict fails on any undefined byte; lenient puts U+FFFD there.
// On failure `out` is empty.
bool decode_codepage(const std::string& bytes, int cp, std::string& out, bool strict);
// UTF-8 to bytes in `cp`; fails (with `out` empty) on bad UTF-8 or an unmapped character.
bool encode_codepage(const std::string& utf8, int cp, std::string& out);
// UTF-8 to page 949 with look-alikes and '?' for what the page lacks; empty on bad UTF-8.
std::string encode_cp949_lossy(const std::string& utf8);

}  // namespace tq
