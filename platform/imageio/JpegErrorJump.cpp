/*
 * Turns libjpeg's fatal errors into a longjmp to the caller's setjmp, and opens a decompressor
 * over bytes in memory.
 */
#include "platform/imageio/JpegErrorJump.h"

namespace plat::imageio {
namespace {

// The cast holds because pub is the first member of JpegErrorJump, so cinfo->err is the address of
// both.
void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegErrorJump*>(cinfo->err)->jump, 1); }
void Silent(j_common_ptr) {}

}  // namespace

void JumpOnJpegError(jpeg_decompress_struct& cinfo, JpegErrorJump& err) {
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.output_message = Silent;
}

bool OpenJpegMemory(jpeg_decompress_struct& cinfo, const uint8_t* data, size_t size) {
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) return true;
  jpeg_destroy_decompress(&cinfo);
  return false;
}

}  // namespace plat::imageio
