// libjpeg reports a broken stream by calling error_exit, which must not return: ours jumps back
// to the decoding function, which then destroys the decompressor and fails.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace plat::formats {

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

// Every 8 x 8 block of the first component costs at least one bit of entropy-coded data in
// some scan, so a frame of width x height needs ceil(w / 8) * ceil(h / 8) bits. False when
// the whole file is smaller than that: it is cut short and would decode to a mostly empty
// picture of the size it claims.
bool JpegDataCanHoldFrame(size_t size, uint32_t width, uint32_t height);

// Scans after the first kJpegScanLimit are not read, as djpeg -maxscans and TurboJPEG's scan
// limit do: the bytes up to the start of scan kJpegScanLimit + 1 (the whole size when there
// are fewer). Decoding only those gives the picture as far as those scans refine it.
inline constexpr int kJpegScanLimit = 100;
size_t JpegBytesWithinScanLimit(const uint8_t* data, size_t size, int limit = kJpegScanLimit);

}  // namespace plat::formats
