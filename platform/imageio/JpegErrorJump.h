// libjpeg reports a broken stream by calling error_exit, which must not return: ours jumps back
// to the decoding function, which then destroys the decompressor and fails.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace plat::imageio {

struct JpegErrorJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// Library errors of cinfo jump to err.jump (set it with setjmp before the next library call);
// warnings are not printed.
void JumpOnJpegError(jpeg_decompress_struct& cinfo, JpegErrorJump& err);

// Creates the decompressor over data and reads the header. False, with cinfo destroyed, when
// there is no readable header; an error inside the library jumps as above.
bool OpenJpegMemory(jpeg_decompress_struct& cinfo, const uint8_t* data, size_t size);

}  // namespace plat::imageio
