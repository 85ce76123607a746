// The threaded HEVC decoder that the HEIF module registers with libheif, against libheif's
// own libde265 decoder on heif-enc files, and over NAL streams that lie about their lengths.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/decoders/modules/heif/HevcPlugin.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/core/decoders/HevcUnits.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<int> g_decodes{0};
heif_decoder_plugin g_counted;

// The plugin as registered, counting its picture decodes, so a test knows which decoder ran.
const heif_decoder_plugin* Counted() {
  g_counted = pellcore::HevcThreadedPlugin();
  g_counted.decode_image = [](void* d, heif_image** out) {
    ++g_decodes;
    return pellcore::HevcThreadedPlugin().decode_image(d, out);
  };
  return &g_counted;
}

struct Decoded {
  int width = 0, height = 0;
  Bytes rgba;
};

// The primary image as 8-bit RGBA, rows packed, through libheif with or without the plugin.
Decoded DecodeWith(const Bytes& file, const heif_decoder_plugin* plugin) {
  Decoded d;
  heif_context* ctx = heif_context_alloc();
  if (plugin) {
    EXPECT_EQ(heif_register_decoder(ctx, plugin).code, heif_error_Ok);
  }
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  if (heif_context_read_from_memory_without_copy(ctx, file.data(), file.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
      heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code ==
          heif_error_Ok) {
    int stride = 0;
    const uint8_t* p = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    d.width = heif_image_get_primary_width(image);
    d.height = heif_image_get_primary_height(image);
    for (int y = 0; p && y < d.height; ++y) d.rgba.insert(d.rgba.end(), p + y * stride, p + y * stride + d.width * 4);
  }
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return d;
}

// The same samples as libheif's own decoder for every layout heif-enc writes; an alpha
// image is a second, monochrome picture.
TEST(HevcThreadedPlugin, DecodesWhatLibheifsOwnDecoderDecodes) {
  struct Case {
    const char* name;
    const char* picture;
    const char* options;
    int pictures;
  } cases[] = {
      {"4:2:0", "-size 96x64 gradient:red-blue", "-q 80", 1},
      {"odd sides", "-size 33x17 -seed 7 plasma:fractal", "-q 80", 1},
      {"4:2:2", "-size 64x48 -seed 3 plasma:fractal", "-q 80 -p chroma=422", 1},
      {"4:4:4 lossless", "-size 40x30 -seed 5 plasma:fractal", "-L -p chroma=444 --matrix_coefficients=0", 1},
      {"10 bits", "-size 48x32 gradient:lime-navy -depth 16", "-b 10 -q 80", 1},
      {"alpha", "-size 64x40 gradient:red-blue -alpha set -channel A -fx i/w +channel", "-q 80", 2},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = dectest::MakeFile(
        dir, std::string("/usr/bin/convert ") + c.picture + " in.png && heif-enc " + c.options + " in.png -o t.heic >/dev/null",
        "t.heic");
    const Decoded own = DecodeWith(file, nullptr);
    ASSERT_FALSE(own.rgba.empty());
    g_decodes = 0;
    const Decoded ours = DecodeWith(file, Counted());
    EXPECT_EQ(g_decodes.load(), c.pictures);
    EXPECT_EQ(ours.width, own.width);
    EXPECT_EQ(ours.height, own.height);
    EXPECT_TRUE(ours.rgba == own.rgba);
  }
}

// Lengths are checked against the data handed over; a stream that holds no picture is an
// error with no image, not a success.
TEST(HevcThreadedPlugin, RefusesBrokenNalStreams) {
  const heif_decoder_plugin& plugin = pellcore::HevcThreadedPlugin();
  EXPECT_EQ(plugin.does_support_format(heif_compression_HEVC), 200);
  EXPECT_EQ(plugin.does_support_format(heif_compression_AV1), 0);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"length cut short", {0, 0, 1}},
      {"length past the data", {0, 0, 0, 9, 0x40, 0x01, 0x0C}},
      {"length of 4 GiB - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x01}},
      {"second unit cut short", {0, 0, 0, 2, 0x40, 0x01, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* d = nullptr;
    ASSERT_EQ(plugin.new_decoder(&d).code, heif_error_Ok);
    EXPECT_NE(plugin.push_data(d, c.bytes.data(), c.bytes.size()).code, heif_error_Ok);
    plugin.free_decoder(d);
  }
  for (const Bytes& stream : {Bytes{}, Bytes{0, 0, 0, 3, 0x40, 0x01, 0x0C}}) {
    void* d = nullptr;
    ASSERT_EQ(plugin.new_decoder(&d).code, heif_error_Ok);
    EXPECT_EQ(plugin.push_data(d, stream.data(), stream.size()).code, heif_error_Ok);
    heif_image* image = nullptr;
    EXPECT_NE(plugin.decode_image(d, &image).code, heif_error_Ok);
    EXPECT_EQ(image, nullptr);
    plugin.free_decoder(d);
  }
}

// libde265 allocates its pictures at the size a parameter set declares: a set beyond the
// buffer rule never reaches it, nor one of another size than the item's first.
TEST(HevcThreadedPlugin, RefusesParameterSetsOfPicturesTooLarge) {
  const heif_decoder_plugin& plugin = pellcore::HevcThreadedPlugin();
  const auto stream = [](std::initializer_list<Bytes> units) {
    Bytes b;
    for (const Bytes& u : units) {
      for (int i = 3; i >= 0; --i) b.push_back(uint8_t(u.size() >> (8 * i)));
      b.insert(b.end(), u.begin(), u.end());
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool taken;
  } cases[] = {
      {"the pixel cap", stream({dectest::Sps(65536, 8192)}), true},
      {"one row past the pixel cap", stream({dectest::Sps(65536, 8193)}), false},
      {"a side past 65536", stream({dectest::Sps(65537, 8)}), false},
      {"4:4:4 past the cap", stream({dectest::Sps(65536, 65536, 3)}), false},
      {"the same size twice", stream({dectest::Sps(64, 48), dectest::Sps(64, 48)}), true},
      {"a second size", stream({dectest::Sps(64, 48), dectest::Sps(16384, 16384)}), false},
      // A set of another layer has another syntax; libde265 passes it over.
      {"a set of another layer", stream({dectest::Sps(64, 48), [] {
                                           Bytes u = dectest::Sps(65536, 65536);
                                           u[1] = 0x09;  // layer 1
                                           return u;
                                         }()}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* d = nullptr;
    ASSERT_EQ(plugin.new_decoder(&d).code, heif_error_Ok);
    EXPECT_EQ(plugin.push_data(d, c.bytes.data(), c.bytes.size()).code == heif_error_Ok, c.taken);
    plugin.free_decoder(d);
  }
}

}  // namespace
