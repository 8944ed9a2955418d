#pragma once
// Hashes, secure random bytes and URL-safe Base64 (OpenSSL's libcrypto behind a small surface).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace montra {

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// The 32 bytes of the digest themselves.
std::string sha256(std::string_view data);
// SHA-256 of a file's bytes, read in pieces; nothing when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
// Bytes from the system's secure random source; throws std::runtime_error when it fails.
std::string random_bytes(size_t n);
// Base64 with '-' and '_' (RFC 4648 §5); `pad` adds '=' to a multiple of four.
std::string base64url(std::string_view data, bool pad = false);
std::string base64(std::string_view data);
// A secret of n random bytes as unpadded URL-safe Base64 (for access keys).
std::string random_token(size_t n = 32);

}  // namespace montra
