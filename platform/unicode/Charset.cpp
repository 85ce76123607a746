/*
 * Wraps one iconv descriptor, opened in the constructor and closed in the destructor, whose shift
 * state carries over from one Convert call to the next until Reset.
 */
#include "platform/unicode/Charset.h"

#include <iconv.h>

namespace plat {

CharsetDecoder::CharsetDecoder(const std::string& charsetName)
    : cd_(reinterpret_cast<void*>(iconv_open("UTF-32LE", charsetName.c_str()))) {}

CharsetDecoder::~CharsetDecoder() {
  if (valid()) iconv_close(reinterpret_cast<iconv_t>(cd_));
}

// iconv_open reports failure as (iconv_t)-1, not as null.
bool CharsetDecoder::valid() const { return cd_ != reinterpret_cast<void*>(-1); }

size_t CharsetDecoder::Convert(const uint8_t* in, size_t inLength, uint8_t* out,
                               size_t outCapacity, size_t& consumed, size_t& produced) {
  consumed = 0;
  produced = 0;
  if (!valid()) return static_cast<size_t>(-1);
  char* inp = const_cast<char*>(reinterpret_cast<const char*>(in));
  char* outp = reinterpret_cast<char*>(out);
  size_t inLeft = inLength, outLeft = outCapacity;
  size_t r = iconv(reinterpret_cast<iconv_t>(cd_), &inp, &inLeft, &outp, &outLeft);
  // iconv lowers the remaining lengths even when it stops early, so both counts hold after an
  // error: 10 bytes with 3 left gives 7 consumed.
  consumed = inLength - inLeft;
  produced = outCapacity - outLeft;
  return r;
}

void CharsetDecoder::Reset() {
  if (valid()) iconv(reinterpret_cast<iconv_t>(cd_), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace plat
