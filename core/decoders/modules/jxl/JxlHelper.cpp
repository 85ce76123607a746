// The decode helper's body: libjxl's 8-bit output of the whole picture, reduced into the box,
// or, when the box is the whole picture, written by libjxl into the reply itself.
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <memory>
#include <new>
#include <utility>

#include "core/decoders/modules/jxl/JxlBox.h"
#include "core/decoders/modules/jxl/JxlRequest.h"

namespace pellcore::jxlhelper {

bool Decode(const uint8_t* file, size_t size, const Request& r, uint8_t* reply) {
  if (JxlSignatureCheck(file, size) != JXL_SIG_CODESTREAM && JxlSignatureCheck(file, size) != JXL_SIG_CONTAINER)
    return false;
  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> dec(JxlDecoderCreate(nullptr), JxlDecoderDestroy);
  std::unique_ptr<void, void (*)(void*)> runner(
      JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()),
      JxlThreadParallelRunnerDestroy);
  if (!dec) return false;
  if (runner && JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS)
    return false;
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), file, size) != JXL_DEC_SUCCESS)
    return false;
  JxlDecoderCloseInput(dec.get());
  // The whole picture asked: libjxl writes R G B A (opaque where the file has no alpha) into
  // the reply's rows, which become B G R A in place, so no second copy of it is held here.
  const bool whole = r.boxW == r.width && r.boxH == r.height;
  std::unique_ptr<uint8_t[]> rgb;
  const uint32_t asked = whole ? 4 : r.channels;
  const size_t rgbBytes = size_t(r.width) * r.height * asked;
  uint8_t* target = nullptr;
  for (;;) {
    const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return false;
      const uint32_t channels = info.alpha_bits != 0 || info.num_extra_channels > 0 ? 4 : 3;
      if (info.xsize != r.width || info.ysize != r.height || channels != r.channels) return false;
    } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      if (whole) {
        target = reply + kReplyHeader;
      } else {
        rgb.reset(new (std::nothrow) uint8_t[rgbBytes]);
        if (!rgb) return false;
        target = rgb.get();
      }
      const JxlPixelFormat format{asked, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
      if (JxlDecoderSetImageOutBuffer(dec.get(), &format, target, rgbBytes) != JXL_DEC_SUCCESS) return false;
    } else if (st == JXL_DEC_FULL_IMAGE) {
      break;
    } else {
      return false;
    }
  }
  dec.reset();
  runner.reset();
  if (!target) return false;
  if (whole) {
    for (uint8_t *p = target, *end = target + rgbBytes; p < end; p += 4) std::swap(p[0], p[2]);
  } else if (!jxlbox::ReduceToBox(rgb.get(), r.channels, r.width, r.height, r.weighted, {r.boxW, r.boxH},
                           reply + kReplyHeader, nullptr))
    return false;
  WriteReplyHeader(reply, Reply{{kReplyMagic, r.boxW, r.boxH, 1}});
  return true;
}

}  // namespace pellcore::jxlhelper
