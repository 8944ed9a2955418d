#pragma once
// The pieces of installing a llama.cpp server build and a model that read outside input: the release
// listing of the code host, the published digest of an archive, the unpacking of that archive, which
// must never write outside its folder whatever the archive holds, and the model hub's file listing.

#include <cstdint>
#include <filesystem>
#include <map>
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
// What an archive may unpack to. A llama.cpp build is a few hundred files and at most some hundreds of
// megabytes; a small archive that unpacks to far more is a bomb, not a build.
struct UnpackLimits {
  uint64_t bytes = uint64_t{2} << 30;  // all files together
  int entries = 10'000;                // files, folders and links
};
// Unpacks a .zip or .tar.gz into `dest`, which appears only once the whole archive is unpacked (an
// existing `dest` is replaced then). An archive with an entry that would land outside (absolute path,
// "..", a link leading out), a device file or other special entry, or more than the limits allow is
// refused as soon as that is read, and nothing of it is left: whatever it wrote lay inside a folder of
// its own beside `dest` and is removed. Files keep at most mode 0755 (no set-id bits).
UnpackResult unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                            const UnpackLimits& limits = {});

// One file of a model hub repository as its listing publishes it.
struct HubFile {
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits; "" when the listing gives none
};
// The files of a model hub's tree listing (a JSON array of {type: "file", path, size, lfs: {oid, size}},
// as GET /api/models/{repo}/tree/{revision} answers), by path. A large file's own size and SHA-256 are
// those of its `lfs` record. Entries of another type, or without a path or a whole size, are left out;
// an unreadable listing gives none.
std::map<std::string, HubFile> read_hub_listing(std::string_view listing);

}  // namespace montra
