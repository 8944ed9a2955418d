#pragma once
// The pieces of installing a llama.cpp server build that read outside input: the release listing of the
// code host, the published digest of an archive, and the unpacking of that archive, which must never
// write outside its folder whatever the archive holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace montra {

struct ServerAsset {
  std::string build;   // "b" + digits, such as b1234
  std::string name;    // the asset's file name
  std::string url;     // browser_download_url
  std::string digest;  // as published, such as "sha256:…"; "" when the listing gives none
  uint64_t size = 0;
};

// The first asset named "llama-{build}-bin-{pattern}.tar.gz" or ".zip" in a release listing (a JSON
// array of releases, newest first, each with `assets`), the pattern taken literally. Nothing when the
// listing has none or cannot be read.
std::optional<ServerAsset> find_server_asset(std::string_view listing, std::string_view pattern);

// True when `digest` is "sha256:" followed by the 64 hexadecimal digits of `sha256_hex` (any case).
bool digest_matches(std::string_view digest, std::string_view sha256_hex);

// The relative path an archive entry may be unpacked to: nothing for an empty or absolute name, a
// Windows drive or a "\\" path, or any ".." step. "./" steps and repeated "/" are dropped.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);
// True when a link stored at `entry` (a safe relative path) pointing at `target` stays inside the
// folder it is unpacked into: relative, and never climbing above the folder on the way.
bool link_stays_inside(const std::filesystem::path& entry, std::string_view target);

struct UnpackResult {
  bool ok = false;
  int files = 0;
  std::string error;  // the first entry refused, or the archive's own error
};
// Unpacks a .zip or .tar.gz into `dest` (created when missing). An archive with an entry that would land
// outside (absolute path, "..", a link leading out), or a device file or other special entry, is refused
// as soon as that entry is read; what was written before it stays inside `dest`. Files keep at most
// mode 0755 (no set-id bits).
UnpackResult unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace montra
