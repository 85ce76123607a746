// The BPG decoder's decode helper: a slice libde265 cannot be stopped inside runs in a process
// of its own, so its time bound and a cancel hold whatever libde265 does, and a helper that
// crashes or leaves a bad reply fails that decode only. Files from the test muxer over x265.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/decoders/modules/bpg/BpgDecoder.h"
#include "core/decoders/modules/bpg/BpgRequest.h"
#include "platform/modules/HelperProcess.h"
#include "platform/modules/Modules.h"
#include "tests/core/decoders/BpgWriter.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

namespace bd = pellcore::bpgdecode;
using Bytes = std::vector<uint8_t>;

// Both sides are even, so each 4:2:0 chroma plane is 32 x 24, the kW * kH / 4 = 768 samples
// SmallStream writes.
constexpr uint32_t kW = 64, kH = 48;

// x265's slices of a small smooth picture.
struct Stream {
  Bytes header, slices;
};
Stream SmallStream(const std::filesystem::path& dir) {
  Bytes yuv;
  // The largest sample is 40 + 2 x 63 + 47 = 213, so the ramp fits a byte without wrapping, which
  // would put hard edges into the picture.
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) yuv.push_back(uint8_t(40 + 2 * x + y));
  for (int plane = 0; plane < 2; ++plane)
    for (uint32_t i = 0; i < kW * kH / 4; ++i) yuv.push_back(uint8_t(plane ? 170 - i % 24 : 100 + i % 32));
  const Bytes colour = dectest::EncodeHevc(dir, kW, kH, "i420", yuv, 4);
  // The container carries the compact header in place of x265's parameter sets, so the two parts
  // are taken from the same stream and have to stay together.
  return {dectest::CompactHevcHeader(colour), dectest::SliceNals(colour, 0)};
}

// A real slice header of the small picture, then 4 KB of junk, in a container claiming
// 16384 x 16384: libde265 draws junk over the whole picture for seconds before it says so.
Bytes JunkSliceOfAHugePicture(const std::filesystem::path& dir) {
  Stream s = SmallStream(dir);
  // Twelve bytes keep the start code, the NAL header and the beginning of the slice header, enough
  // for libde265 to start on the slice.
  s.slices.resize(12);
  // The product wraps at 32 bits and gives the same junk on each run. The | 1 makes every byte odd
  // and so never zero: no start code can turn up in the junk and split it into further NAL units.
  for (uint32_t i = 0; i < 4096; ++i) s.slices.push_back(uint8_t((i * 2654435761u) >> 13) | 1);
  dectest::BpgFields huge;
  huge.width = huge.height = 16384;
  return dectest::MuxBpg(huge, {}, s.header, s.slices);
}

Bytes SmallPicture(const std::filesystem::path& dir) {
  const Stream s = SmallStream(dir);
  dectest::BpgFields f;
  f.width = kW;
  f.height = kH;
  return dectest::MuxBpg(f, {}, s.header, s.slices);
}

// Each call builds its own decoder, so no decoder state passes from one decode to the next.
// Without a token there is nothing to cancel.
bool Decode(const Bytes& file, pellcore::ImageData& out, const pellcore::CancelToken* token = nullptr) {
  pellcore::BpgDecoder decoder;
  return decoder.DecodeMemory(file.data(), file.size(), 64, 64, pellcore::ScaleMode::Thumbnail, out, token);
}

// Atomic because the cancel test polls it from a second thread while the decode is under way. 0
// means no helper has started yet.
std::atomic<int> g_helperPid{0};
void RememberPid(int pid, const char*) { g_helperPid.store(pid); }

class BpgHelperTest : public ::testing::Test {
 protected:
  // The limits and the start hook are set outside the decoder object and would outlast the test.
  // Resetting them here also covers a test that a fatal assertion ends early.
  void TearDown() override {
    pellcore::SetBpgHelperLimitsForTest(0, 0);
    plat::SetHelperStartHookForTest(nullptr);
  }
  testsupport::TempDir dir_;
};

TEST_F(BpgHelperTest, LimitsEndASliceThatRunsPastThem) {
  const Bytes junk = JunkSliceOfAHugePicture(dir_.path());
  ASSERT_FALSE(junk.empty());
  // In each row one limit is near and the other lies beyond the 4 s checked below, so the log line
  // shows which of the two ended the helper.
  struct Case {
    const char* name;
    uint32_t cpuSeconds, wallMs;
    const char* line;
  } cases[] = {
      {"wall", 10, 1000, "bpg decode failed: deadline 1000 ms"},
      {"CPU", 1, 20000, "bpg decode failed: CPU limit 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::SetBpgHelperLimitsForTest(c.cpuSeconds, c.wallMs);
    // A new capture for each row, so the count of one below belongs to this decode alone.
    dectest::LogCapture log;
    pellcore::ImageData out;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Decode(junk, out));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(out.pixels, nullptr);
    EXPECT_EQ(log.Find(c.line).size(), 1u) << testing::PrintToString(log.Find("bpg"));
  }
  // The same limits let a real picture through.
  pellcore::ImageData out;
  // The limits still in force are those of the last row, 1 s of CPU and 20 s of wall time.
  EXPECT_TRUE(Decode(SmallPicture(dir_.path()), out));
}

// A cancel while libde265 is inside its one long call ends the helper; nothing is logged as a
// failure and no process is left behind.
TEST_F(BpgHelperTest, CancelEndsTheHelperMidSlice) {
  const Bytes junk = JunkSliceOfAHugePicture(dir_.path());
  plat::SetHelperStartHookForTest(&RememberPid);
  // Cleared before the canceller starts. A pid left from an earlier decode would end its wait at
  // once, and it would cancel before this helper runs.
  g_helperPid.store(0);
  std::atomic<uint64_t> generation{1};
  pellcore::CancelToken token;
  token.generationNow = &generation;
  // The token is current while the generation equals this value. Storing 2 in the canceller makes
  // it stale, which is the cancel.
  token.generationAtRequest = 1;
  std::atomic<bool> runningAtCancel{false};
  std::thread canceller([&] {
    while (g_helperPid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The pause lets the helper get into the slice, so the cancel does not land on its start-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Signal 0 delivers nothing and only asks whether the process exists. It is asked before the
    // generation moves, to show that the helper was still there when the cancel came.
    runningAtCancel.store(kill(g_helperPid.load(), 0) == 0);
    generation.store(2);
  });
  dectest::LogCapture log;
  pellcore::ImageData out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Decode(junk, out, &token));
  // Joined before runningAtCancel is read, and before the locals the thread holds by reference go
  // out of scope.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(runningAtCancel.load());
  // An exited child that has not been waited for still answers signal 0, so a failure here shows
  // that the helper was reaped as well as ended.
  EXPECT_NE(kill(g_helperPid.load(), 0), 0);
  EXPECT_TRUE(log.Find("bpg decode failed").empty());
  EXPECT_EQ(out.pixels, nullptr);
}

// Stand-ins for the helper (built beside this test) in the module folder's place: a crash or a
// reply the decoder cannot trust is a failed decode, never a crash or junk pixels here.
TEST_F(BpgHelperTest, CrashOrBadReplyIsAFailedDecode) {
  const Bytes file = SmallPicture(dir_.path());
  const std::filesystem::path built = std::filesystem::path(PELLORA_BINARY_DIR) / "tests/core/decoders";
  const std::string modules = std::string(PELLORA_BINARY_DIR) + "/lib/pellora";
  struct Case {
    const char* fault;
    const char* line;
  } cases[] = {
      {"crash", "bpg decode failed: signal 11"},
      {"magic", "bpg decode failed: reply out of line"},
      {"sides", "bpg decode failed: reply out of line"},
      {"undone", "bpg decode failed: reply out of line"},
      {"time", "bpg decode failed: reply out of line"},
  };
  dectest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    testsupport::TempDir folder;
    std::filesystem::copy_file(built / (std::string("bpg_fault_helper_") + c.fault), folder.path() / bd::kHelperName);
    plat::SetModuleFolderForTest(folder.path().string());
    // Four rows expect the same line and share one capture, so a row checks that the count grew by
    // one.
    const size_t before = log.Find(c.line).size();
    pellcore::ImageData out;
    const bool ok = Decode(file, out);
    // Put back straight after the decode, before the checks and before the temporary folder is
    // removed. TearDown does not restore the module folder, so leaving it set would break later
    // decodes.
    plat::SetModuleFolderForTest(modules);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.pixels, nullptr);
    EXPECT_EQ(log.Find(c.line).size(), before + 1);
  }
  pellcore::ImageData out;
  // With the real helper back the same file decodes: the failures above leave nothing behind that
  // blocks later decodes.
  EXPECT_TRUE(Decode(file, out));
}

// Like a module, the helper must be a file no one else could have changed.
TEST(BpgHelperFileTest, HelperMustBeATrustedFile) {
  testsupport::TempDir dir;
  const Bytes file = SmallPicture(dir.path());
  // A row gives the helper's file mode, whether the decode should succeed, and the reason expected
  // when it should not. 0757 differs from 0755 only in the write bit for others.
  dectest::ExpectHelperMustBeATrustedFile(bd::kHelperName,
                                          {
                                              {"intact", 0755, true, nullptr},
                                              {"world-writable", 0757, false, "not used: writable by group or others"},
                                              {"missing", 0, false, "not used: No such file or directory"},
                                          },
                                          [&] {
                                            pellcore::ImageData out;
                                            return Decode(file, out);
                                          });
}

bd::Request SampleRequest() {
  bd::Request r;
  r.width = 640;
  r.height = 480;
  r.bitDepth = 10;
  r.chromaFormatIdc = 1;
  r.colorSpace = 3;
  r.limitedRange = true;
  r.alpha = true;
  r.premultiplied = true;
  r.reduced = true;
  r.colourBytes = 5000;
  r.alphaBytes = 700;
  // 64 + 640 x 480 x 4 = 1228864, the last number in the request texts below. The reply size has
  // to agree with the sides exactly.
  r.replyBytes = bd::kReplyHeader + 640 * 480 * 4;
  return r;
}

TEST(BpgRequestTest, OnlyTheOneSpellingInRangeIsTaken) {
  const bd::Request r = SampleRequest();
  const std::string text = bd::FormatRequest(r);
  bd::Request back;
  ASSERT_TRUE(bd::ParseRequest(text.data(), text.size(), back));
  // Formatting the parsed request again compares all the fields it writes at once, and shows that
  // the text survives the round trip unchanged.
  EXPECT_EQ(bd::FormatRequest(back), text);
  EXPECT_EQ(back.InputBytes(), 5700u);
  // Most rows change one thing in the sample's text. The 65537 row keeps its reply size right
  // (65537 x 4 + 64 = 262212), so the side alone refuses it. The two streams add up to 2147484000,
  // just over 2^31, and 18446744073709551680 is 2^64 + 64, which would wrap to a bare header's 64.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other version", "pellora-bpg 2 640 480 10 1 3 1 1 1 1 5000 700 1228864\n"},
      {"no newline", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 5000 700 1228864"},
      {"trailing byte", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 5000 700 1228864\n "},
      {"field missing", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 5000 1228864\n"},
      {"leading zero", "pellora-bpg 1 0640 480 10 1 3 1 1 1 1 5000 700 1228864\n"},
      {"sign", "pellora-bpg 1 +640 480 10 1 3 1 1 1 1 5000 700 1228864\n"},
      {"two spaces", "pellora-bpg 1 640  480 10 1 3 1 1 1 1 5000 700 1228864\n"},
      {"zero width", "pellora-bpg 1 0 480 10 1 3 1 1 1 1 5000 700 64\n"},
      {"side past 65536", "pellora-bpg 1 65537 1 8 1 0 0 0 0 0 10 0 262212\n"},
      {"depth 7", "pellora-bpg 1 640 480 7 1 3 1 1 1 1 5000 700 1228864\n"},
      {"depth 15", "pellora-bpg 1 640 480 15 1 3 1 1 1 1 5000 700 1228864\n"},
      {"chroma 4", "pellora-bpg 1 640 480 10 4 3 1 1 1 1 5000 700 1228864\n"},
      {"colour space 5", "pellora-bpg 1 640 480 10 1 5 1 1 1 1 5000 700 1228864\n"},
      {"flag 2", "pellora-bpg 1 640 480 10 1 3 2 1 1 1 5000 700 1228864\n"},
      {"no colour stream", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 0 700 1228864\n"},
      {"alpha without its stream", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 5000 0 1228864\n"},
      {"alpha stream without alpha", "pellora-bpg 1 640 480 10 1 3 1 0 0 1 5000 700 1228864\n"},
      {"premultiplied without alpha", "pellora-bpg 1 640 480 10 1 3 1 0 1 1 5000 0 1228864\n"},
      {"streams past 2 GiB", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 2147483000 1000 1228864\n"},
      {"reply a byte short", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 5000 700 1228863\n"},
      {"reply a byte long", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 5000 700 1228865\n"},
      {"reply wraps 64 bits", "pellora-bpg 1 640 480 10 1 3 1 1 1 1 5000 700 18446744073709551680\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bd::Request got;
    EXPECT_FALSE(bd::ParseRequest(c.text.data(), c.text.size(), got));
  }
}

TEST(BpgRequestTest, ReplyHeaderIsCheckedAgainstTheRequest) {
  bd::Request r = SampleRequest();
  r.width = 8;
  r.height = 4;
  // The sides were changed, so the size must follow: 64 + 8 x 4 x 4 = 192 bytes.
  r.replyBytes = bd::kReplyHeader + 8 * 4 * 4;
  bd::Reply good;
  good.magic = bd::kReplyMagic;
  good.width = 8;
  good.height = 4;
  good.done = 1;
  good.conversionMs = 0.5;
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing. Sides of 0x80000000
    // give 2^31 x 2^31 x 4 = 2^64 bytes, which wraps to 0, so a size check alone could miss them.
    // NaN compares false with everything, so a test for "below zero" would let it by.
    void (*spoil)(bd::Reply&);
    bool taken;
  } cases[] = {
      {"as written", [](bd::Reply&) {}, true},
      {"other magic", [](bd::Reply& x) { x.magic = 0x47565350; }, false},
      {"not done", [](bd::Reply& x) { x.done = 0; }, false},
      {"wider", [](bd::Reply& x) { x.width = 9; }, false},
      {"shorter", [](bd::Reply& x) { x.height = 3; }, false},
      {"huge sides", [](bd::Reply& x) { x.width = x.height = 0x80000000u; }, false},
      {"negative time", [](bd::Reply& x) { x.conversionMs = -1; }, false},
      {"time not a number", [](bd::Reply& x) { x.conversionMs = std::nan(""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file(size_t(r.replyBytes), 0);
    // A copy for each row, so one row's damage does not carry over into the next.
    bd::Reply reply = good;
    c.spoil(reply);
    bd::WriteReplyHeader(file.data(), reply);
    bd::Reply got;
    EXPECT_EQ(bd::ReadReply(file.data(), file.size(), r, got), c.taken);
  }
  // A file of another size than the request's is never read.
  Bytes file(size_t(r.replyBytes) + 4, 0);
  // The header itself is good here; the four extra bytes, one pixel's worth, are what refuse the
  // file. The last check claims one byte less than a header.
  bd::WriteReplyHeader(file.data(), good);
  bd::Reply got;
  EXPECT_FALSE(bd::ReadReply(file.data(), file.size(), r, got));
  EXPECT_FALSE(bd::ReadReply(file.data(), bd::kReplyHeader - 1, r, got));
}

}  // namespace
