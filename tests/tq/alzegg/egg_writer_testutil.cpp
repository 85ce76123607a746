/*
 * Builds EGG archives in memory, so tests can feed a reader both well-formed and deliberately
 * inconsistent input. Build joins Head, the archive header with its extra fields, to Body, which
 * writes file headers, each followed by its blocks. A solid archive instead gathers all contents
 * into one stream and writes its blocks after the last file header. An encryption record precedes
 * the data it authenticates, so its code is patched in once the ciphertext exists. Head and Body
 * encrypt a solid stream separately and must get identical bytes, which the fixed salt ensures.
 */
#include "egg_writer_testutil.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "alz_writer_testutil.h"
#include "tq/crypto/lea.h"

namespace eggtest {
namespace {

// Appends the low n bytes of v, least significant first: Put(b, 0x0100, 2) adds 00 01.
void Put(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// `extra` raises the declared size without adding bytes, so a 21-byte payload with extra 7
// declares 28.
void Frame(Bytes& out, uint32_t mark, uint8_t flags, const Bytes& payload, uint64_t extra = 0) {
  Put(out, mark, 4);
  const uint64_t size = payload.size() + extra;
  // Flag bit 0 widens the size field from 2 to 4 bytes: 65535 still fits in two, 65536 does not.
  if (size > 0xFFFF) flags |= 1;
  out.push_back(flags);
  Put(out, size, (flags & 1) ? 4 : 2);
  Append(out, payload);
}

uint32_t Crc(const Bytes& b) { return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

Bytes Pack(uint8_t method, const Bytes& in) {
  if (method == 1) return alztest::RawDeflate(in, 6);
  if (method == 2) return alztest::Bzip2(in);
  return in;
}

size_t SaltSize(int m) { return (m == 1 || m == 5 || m == 16) ? 8 : 16; }
// Zero doubles as the answer "not LEA", which the constructor uses to pick the cipher.
size_t LeaKeyLen(int m) { return (m == 5 || m == 16) ? 16 : (m == 6 || m == 32) ? 32 : 0; }

// Blocks of `piece` bytes (one block when 0).
std::vector<Bytes> Pieces(const Bytes& content, size_t piece) {
  // Ten bytes with piece 4 give blocks of 4, 4 and 2; empty content gives no block at all.
  std::vector<Bytes> out;
  if (piece == 0) piece = content.size() ? content.size() : 1;
  for (size_t at = 0; at < content.size(); at += piece)
    out.emplace_back(content.begin() + static_cast<std::ptrdiff_t>(at),
                     content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), at + piece)));
  return out;
}

// One Encryptor serves all the pieces in order, so its keystream runs on from block to block. The
// solid stream passes a null f, as no single file's overrides apply to it.
void Blocks(Bytes& out, uint8_t method, const std::vector<Bytes>& pieces, Encryptor* enc, const File* f) {
  for (const Bytes& p : pieces) {
    Bytes data = Pack(method, p);
    // Compression comes first and encryption keeps the length, so data.size() is the packed size
    // either way. The CRC below covers the plain piece.
    if (enc) enc->Encrypt(data.data(), data.size());
    Put(out, kBlock, 4);
    out.push_back(method);
    out.push_back(0);
    Put(out, p.size(), 4);
    Put(out, f && f->packed_field ? *f->packed_field : data.size(), 4);
    Put(out, f && f->crc ? *f->crc : Crc(p), 4);
    Put(out, kEnd, 4);
    Append(out, data);
  }
}

void CryptFrame(Bytes& out, const Encryptor& e, const Crypt& c) {
  Frame(out, kEncrypt, 0, e.record, c.size_counts_head ? 7 : 0);
}

}  // namespace

struct Encryptor::State {
  int kind = 0;  // 1 ZipCrypto, 2 AES, 3 LEA
  alztest::PkKeys keys{""};
  EVP_CIPHER_CTX* ctx = nullptr;
  uint8_t counter[16] = {};
  uint8_t stream[16] = {};
  // Bytes of `stream` already spent; 16 means none are left, so the first byte encrypted makes a
  // fresh block.
  size_t used = 16;
  ::LeaKey lea{};
  Bytes mac_key;
  // Grows with each Encrypt call under AES and LEA, because Code authenticates all of it at once.
  Bytes ciphertext;
  bool wrong_code = false;
};

// A negative or cut method returns with kind 0, and Encrypt then leaves data unchanged. `check`
// matters to ZipCrypto alone; callers pass the CRC of the plain content.
Encryptor::Encryptor(const Crypt& c, uint32_t check) : s(new State) {
  if (c.method < 0) return;
  record.push_back(static_cast<uint8_t>(c.method));
  if (c.cut) return;
  if (c.method == 0) {
    s->kind = 1;
    s->keys = alztest::PkKeys(c.password);
    // Encrypting this 12-byte header also advances the keys, so the data must go through the same
    // object afterwards. The last header byte is the top byte of `check`, by which a reader can
    // test the password.
    for (int i = 0; i < 11; ++i) record.push_back(s->keys.Encrypt(static_cast<uint8_t>(0x31 * i + 7)));
    record.push_back(s->keys.Encrypt(static_cast<uint8_t>(check >> 24)));
    Put(record, check, 4);
    return;
  }
  const size_t salt_len = SaltSize(c.method);
  Bytes salt(salt_len);
  for (size_t i = 0; i < salt_len; ++i) salt[i] = static_cast<uint8_t>(0xA0 + 3 * i);
  const bool lea = LeaKeyLen(c.method) != 0;
  const size_t k = lea ? LeaKeyLen(c.method) : (c.method == 1 ? 16 : 32);
  // Laid out as cipher key, MAC key, then two password check bytes: 34 bytes for a 16-byte key, 66
  // for a 32-byte one.
  Bytes derived(2 * k + 2);
  PKCS5_PBKDF2_HMAC_SHA1(c.password.data(), static_cast<int>(c.password.size()), salt.data(),
                         static_cast<int>(salt.size()), 1000, static_cast<int>(derived.size()), derived.data());
  Append(record, salt);
  record.push_back(derived[2 * k]);
  record.push_back(derived[2 * k + 1]);
  // Method byte, salt and check bytes come first, so the code sits at 1 + 8 + 2 = 11 for AES-128
  // and at 19 for AES-256.
  code_at = record.size();
  for (int i = 0; i < 10; ++i) record.push_back(static_cast<uint8_t>(0xC0 + i));  // set by Code
  s->mac_key.assign(derived.begin() + static_cast<std::ptrdiff_t>(k),
                    derived.begin() + static_cast<std::ptrdiff_t>(2 * k));
  s->wrong_code = c.wrong_code;
  if (lea) {
    s->kind = 3;
    lea_set_key(&s->lea, derived.data(), static_cast<uint32_t>(k));
  } else {
    s->kind = 2;
    s->ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(s->ctx, k == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, derived.data(), nullptr);
    // The cipher only turns counters into keystream, one whole block at a time, so padding must
    // not add output.
    EVP_CIPHER_CTX_set_padding(s->ctx, 0);
    s->counter[0] = 1;  // little-endian, from 1
  }
}

Encryptor::~Encryptor() {
  if (s->ctx) EVP_CIPHER_CTX_free(s->ctx);
  delete s;
}

void Encryptor::Encrypt(uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s->kind == 1) {
      data[i] = s->keys.Encrypt(data[i]);
      continue;
    }
    if (s->kind == 0) continue;
    if (s->used == 16) {
      if (s->kind == 2) {
        int len = 0;
        EVP_EncryptUpdate(s->ctx, s->stream, &len, s->counter, 16);
        // Carries upward from byte 0 while a byte wraps: FF 00 becomes 00 01.
        for (int j = 0; j < 16 && ++s->counter[j] == 0; ++j) {
        }
      } else {
        lea_encrypt(s->stream, s->counter, &s->lea);
        // LEA counts big-endian from zero, so the carry runs from byte 15 down.
        for (int j = 15; j >= 0 && ++s->counter[j] == 0; --j) {
        }
      }
      s->used = 0;
    }
    data[i] ^= s->stream[s->used++];
    s->ciphertext.push_back(data[i]);
  }
}

// Call this after the last Encrypt, since later ciphertext would change the result. The 20-byte
// HMAC is cut to its first 10 bytes.
Bytes Encryptor::Code() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), s->mac_key.data(), static_cast<int>(s->mac_key.size()), s->ciphertext.data(),
       s->ciphertext.size(), md, &len);
  Bytes code(md, md + 10);
  if (s->wrong_code) code[3] ^= 0x40;
  return code;
}

// The stream after the archive header; for a solid stream under AES or LEA, its code too.
static Bytes Stream(const Archive& a, Bytes* solid_code);

// In a volume set, just the volume with id 1 carries the comment and encryption record.
Bytes Head(const Archive& a, std::optional<std::pair<uint32_t, uint32_t>> split, uint32_t id) {
  Bytes out;
  Put(out, kHead, 4);
  Put(out, 0x0100, 2);
  Put(out, id, 4);
  Put(out, 0, 4);
  if (split) {
    Bytes p;
    Put(p, split->first, 4);
    Put(p, split->second, 4);
    Frame(out, kSplit, 0, p);
  }
  if (a.solid) Frame(out, kSolid, 0, {});
  if (!a.comment.empty() && id == 1) Frame(out, kComment, a.comment_flags, a.comment);
  if (a.crypt.method >= 0 && id == 1) {
    Encryptor e(a.crypt, a.files.empty() ? 0 : Crc(a.files[0].content));
    // Encryption records stay far below 64 KiB, so the frame's size field has its 2-byte form and
    // this offset holds.
    const size_t record_at = out.size() + 7;  // after the frame's mark, flags and 16-bit size
    CryptFrame(out, e, a.crypt);
    Bytes code;
    // Runs the whole stream once merely to get its code; the bytes are dropped and Body makes them
    // again. An empty solid stream leaves `code` empty and the placeholder in place.
    if (a.solid && e.code_at != 0) Stream(a, &code);
    std::copy(code.begin(), code.end(), out.begin() + static_cast<std::ptrdiff_t>(record_at + e.code_at));
  }
  Put(out, kEnd, 4);
  return out;
}

Bytes Body(const Archive& a) { return Stream(a, nullptr); }

static Bytes Stream(const Archive& a, Bytes* solid_code) {
  Bytes out;
  Bytes stream;
  for (const File& f : a.files) {
    Put(out, kFile, 4);
    Put(out, f.id, 4);
    Put(out, f.length.value_or(f.content.size()), 8);
    // The optional fields go before the name, locale first, and the flag bits tell a reader which
    // are present.
    Bytes name;
    uint8_t flags = 0;
    if (f.locale) {
      flags |= 0x08;
      Put(name, *f.locale, 2);
    }
    if (f.parent) {
      flags |= 0x10;
      Put(name, *f.parent, 4);
    }
    name.insert(name.end(), f.name.begin(), f.name.end());
    Frame(out, kName, flags, name);
    if (f.windows_attributes) {
      Bytes w;
      Put(w, f.filetime, 8);
      w.push_back(*f.windows_attributes);
      Frame(out, kWindows, 0, w);
    }
    if (f.posix_mode) {
      Bytes p;
      Put(p, *f.posix_mode, 4);
      Put(p, 0, 8);
      Put(p, f.mtime, 8);
      Frame(out, kPosix, 0, p);
    }
    std::optional<Encryptor> enc;
    size_t record_at = 0;
    if (f.crypt.method >= 0 && !a.solid) {
      // Built in place, because Encryptor owns its State by raw pointer and a copy would delete it
      // twice.
      enc.emplace(f.crypt, Crc(f.content));
      record_at = out.size() + 7;  // after the frame's mark, flags and 16-bit size
      CryptFrame(out, *enc, f.crypt);
    }
    Put(out, kEnd, 4);
    if (a.solid) {
      // Per-file method, block size and field overrides for blocks have no effect here;
      // solid_method and solid_block rule instead.
      Append(stream, f.content);
    } else if (!f.no_blocks && !f.content.empty()) {
      Blocks(out, f.method, Pieces(f.content, f.block), enc && f.crypt.method >= 0 && !f.crypt.cut ? &*enc : nullptr, &f);
    }
    if (enc && enc->code_at != 0) {
      const Bytes code = enc->Code();
      std::copy(code.begin(), code.end(), out.begin() + static_cast<std::ptrdiff_t>(record_at + enc->code_at));
    }
    Append(out, f.garbage_after);
  }
  if (a.solid && !stream.empty()) {
    std::optional<Encryptor> enc;
    if (a.crypt.method >= 0) enc.emplace(a.crypt, a.files.empty() ? 0 : Crc(a.files[0].content));
    Blocks(out, a.solid_method, Pieces(stream, a.solid_block), enc ? &*enc : nullptr, nullptr);
    if (solid_code && enc && enc->code_at != 0) *solid_code = enc->Code();
  }
  if (a.end) Put(out, kEnd, 4);
  Append(out, a.trailing);
  return out;
}

Bytes Build(const Archive& a) {
  Bytes out = Head(a);
  Append(out, Body(a));
  return out;
}

// `piece` must not be zero. A 10-byte body with piece 4 gives three volumes with the links (0, 2),
// (1, 3) and (2, 0); an empty body gives none.
std::vector<Bytes> Split(const Archive& a, size_t piece) {
  const Bytes body = Body(a);
  const size_t n = (body.size() + piece - 1) / piece;
  std::vector<Bytes> volumes;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t id = static_cast<uint32_t>(i + 1);
    Bytes v = Head(a, std::make_pair(i == 0 ? 0u : id - 1, i + 1 == n ? 0u : id + 1), id);
    v.insert(v.end(), body.begin() + static_cast<std::ptrdiff_t>(i * piece),
             body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), (i + 1) * piece)));
    volumes.push_back(std::move(v));
  }
  return volumes;
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace eggtest
