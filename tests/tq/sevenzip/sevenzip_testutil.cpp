/*
 * Helpers that open library handlers on a stream, read streams at a position, and build 7z
 * archives byte by byte. Num, U32 and U64 encode the numbers from which callers can compose
 * headers, and Archive puts the start header with its checksums in front. LzmaOf supplies real
 * compressed data by running xz, and SpoolSeams changes process-wide spool settings for as long as
 * it lives.
 */
#include "tests/tq/sevenzip/sevenzip_testutil.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tq/core/checksum.h"
#include "tq/sevenzip/decoded_stream.h"
#include "tq/sevenzip/sz_lib.h"

namespace testsz {

using namespace tq::sz;

// Every failure, from an unknown format to a refused stream, gives an empty Ref, so callers test
// the result before using it.
Ref<IInArchive> OpenHandler(const char* name, IInStream* stream) {
  Ref<IInArchive> arc;
  const FormatInfo* f = lib().find(name);
  if (!f) return arc;
  GUID cls = f->clsid();
  if (lib().create_object(&cls, &IInArchive::iid, arc.out_void()) != S_OK) return Ref<IInArchive>();
  uint64_t maxStart = 0;
  if (arc->Open(stream, &maxStart, nullptr) != S_OK) return Ref<IInArchive>();
  return arc;
}

std::string ReadAt(IInStream* stream, uint64_t at, uint32_t n) {
  EXPECT_EQ(stream->Seek(static_cast<int64_t>(at), 0, nullptr), S_OK);
  std::string buf(n, '\0');
  uint32_t got = 0;
  EXPECT_EQ(stream->Read(buf.data(), n, &got), S_OK);
  // A short read is no error: the string shrinks to what arrived.
  buf.resize(got);
  return buf;
}

// Xorshift from a fixed nonzero seed: each run gives the same bytes, and a shorter pattern is a
// prefix of a longer one.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

std::string Num(uint64_t v) {
  std::string out;
  int extra = 0;
  while (extra < 8 && v >= (1ULL << (7 * (extra + 1)))) ++extra;
  // The leading one bits tell how many bytes follow, lowest first; the bits left over hold the top
  // of the value. 300 gives 0x81 0x2C. Eight extra bytes are a separate case because shifting by
  // 64 is undefined.
  uint8_t first = extra == 8 ? 0xFF : static_cast<uint8_t>((0xFF00 >> extra) | (v >> (8 * extra)));
  out += static_cast<char>(first);
  for (int i = 0; i < extra; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::string U64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::string Archive(const std::string& body, const std::string& next) {
  std::string tail = U64(body.size()) + U64(next.size()) +
                     U32(tq::crc32_update(0, next.data(), next.size()));
  // The length is explicit because the signature contains a zero byte. 8 + 4 + 20 bytes make the
  // 32-byte start header, from whose end the offset body.size() counts.
  std::string head = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) +
                     U32(tq::crc32_update(0, tail.data(), tail.size())) + tail;
  return head + body + next;
}

Lzma LzmaOf(const std::string& data) {
  testsupport::TempDir dir;
  testsupport::WriteText(dir / "in", data);
  auto r = testsupport::Run("xz --format=lzma --lzma1=dict=64KiB -c " +
                            testsupport::Quote((dir / "in").string()) + " > " +
                            testsupport::Quote((dir / "out").string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  auto b = testsupport::ReadBytes(dir / "out");
  std::string all(b.begin(), b.end());
  Lzma out;
  if (all.size() < 13) return out;
  out.props = all.substr(0, 5);  // then 8 bytes of size, then the stream
  out.stream = all.substr(13);
  return out;
}

// exchange sets each new value and returns the old one for the destructor to restore, so
// overlapping objects must be nested.
SpoolSeams::SpoolSeams(uint64_t cap, uint64_t faultAt, bool unnamedRefused)
    : oldCap(tq::sz::spool_cap.exchange(cap)),
      oldFault(tq::sz::spool_write_fault_at.exchange(faultAt)),
      oldRefused(tq::sz::spool_unnamed_refused.exchange(unnamedRefused)) {}

SpoolSeams::~SpoolSeams() {
  tq::sz::spool_cap = oldCap;
  tq::sz::spool_write_fault_at = oldFault;
  tq::sz::spool_unnamed_refused = oldRefused;
}

}  // namespace testsz
