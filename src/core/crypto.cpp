/*
 * Wraps libcrypto's digests and random source, and encodes Base64 by hand. Hashes of data in
 * memory come from one raw digest step, spelled out in hex where asked; the file hash feeds
 * SHA-256 piece by piece and shares only the hex step. Both Base64 forms use one encoder with
 * different alphabets. A failing digest or random source throws, while the file hash reports its
 * failures as an empty optional.
 */
#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace montra {

namespace {
// Takes unsigned bytes because a negative char would shift to a negative index. The byte 0xAF
// becomes "af".
std::string hex_of(const unsigned char* out, unsigned len) {
  static const char* hex = "0123456789abcdef";
  std::string r;
  r.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    r += hex[out[i] >> 4];
    r += hex[out[i] & 15];
  }
  return r;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  // The length is passed explicitly because raw digest bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  const std::string raw = digest(md, data);
  return hex_of(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<unsigned>(raw.size()));
}

// Each three bytes form a 24-bit group, cut into four 6-bit indexes: "Man" gives "TWFu". A rest of
// one or two bytes gives two or three characters, so "M" is "TQ==" padded and "TQ" unpadded.
std::string b64(std::string_view data, const char* alphabet, bool pad) {
  std::string r;
  r.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char first, since sign extension of a byte above 0x7F would spill into
  // its neighbours' bits.
  auto u = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  // Written as i + 2 because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    r += alphabet[(v >> 18) & 63];
    r += alphabet[(v >> 12) & 63];
    r += alphabet[(v >> 6) & 63];
    r += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = u(i) << 16;
    r += alphabet[(v >> 18) & 63];
    r += alphabet[(v >> 12) & 63];
    if (pad) r += "==";
  } else if (rest == 2) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8);
    r += alphabet[(v >> 18) & 63];
    r += alphabet[(v >> 12) & 63];
    r += alphabet[(v >> 6) & 63];
    if (pad) r += '=';
  }
  return r;
}
}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 16);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), file.get())) > 0;)
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return std::nullopt;
  // fread returns 0 both at the end and on an error; without this test a broken read would pass
  // off the hash of a partial file as the whole.
  if (std::ferror(file.get())) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  return hex_of(out, len);
}

std::string random_bytes(size_t n) {
  std::string r(n, '\0');
  // Zero bytes skip the call and give an empty string. The length is passed as an int, so n must
  // fit in one.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(r.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return r;
}

std::string base64url(std::string_view data, bool pad) {
  return b64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", pad);
}
std::string base64(std::string_view data) {
  return b64(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}
// The default 32 bytes give 43 characters: ten full groups make 40, and the last two bytes make 3.
std::string random_token(size_t n) { return base64url(random_bytes(n)); }

}  // namespace montra
