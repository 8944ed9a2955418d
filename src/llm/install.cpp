/*
 * Handles the outside data of an installation: picks a server archive from a release listing,
 * compares digests, unpacks the archive and reads a model hub's file list. unpack_archive has
 * unpack_into fill a staging folder and moves it into place on success; on the way each entry name
 * passes safe_entry_path and each symbolic link link_stays_inside before libarchive writes it.
 * unpack_archive does not look at the digest, so that comparison is up to the caller and belongs
 * before it. Unreadable JSON gives an empty result, a refused archive an error text.
 */
#include "llm/install.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/regex.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

// Puts a backslash before each character with a meaning in a regular expression, so "a.b" becomes
// "a\.b" and the dot matches just a dot. "-" needs none because the text is not placed inside
// brackets.
std::string regex_literal(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

std::optional<ServerAsset> find_server_asset(std::string_view listing, std::string_view pattern) {
  const std::optional<Json> releases = try_parse_json(listing);
  if (!releases) return std::nullopt;
  // Anchored at both ends: "ubuntu-x64" finds llama-b1234-bin-ubuntu-x64.tar.gz but not the
  // ubuntu-vulkan-x64 asset. The first group takes in the "b", so build is "b1234".
  const Regex name_rule("^llama-(b\\d+)-bin-" + regex_literal(pattern) + "\\.(tar\\.gz|zip)$");
  // The listing's order decides: an older release is used when the newer ones have no matching
  // asset.
  for (const Json& release : array_or_empty(*releases))
    for (const Json& asset : array_or_empty(get_or_null(release, "assets"))) {
      const Json& name = get_or_null(asset, "name");
      if (!name.is_string()) continue;
      const auto m = name_rule.search(name.get<std::string>());
      if (!m) continue;
      ServerAsset a;
      a.build = m->str(1);
      a.name = name.get<std::string>();
      a.url = text_of(get_or_null(asset, "browser_download_url"));
      a.digest = text_of(get_or_null(asset, "digest"));
      const double size = number_or(get_or_null(asset, "size"), 0);
      // Converting a negative or oversized double to an integer is undefined, so a size out of
      // range becomes 0, as does a missing one.
      a.size = size > 0 && size < 1e15 ? static_cast<uint64_t>(size) : 0;
      // An asset without an address is no use to the caller; the search goes on.
      if (a.url.empty()) continue;
      return a;
    }
  return std::nullopt;
}

bool digest_matches(std::string_view digest, std::string_view sha256_hex) {
  if (!starts_with(digest, "sha256:")) return false;
  const std::string hex = to_lower_ascii(digest.substr(7));
  // Checked before comparing, because otherwise a bare "sha256:" would equal an empty sha256_hex.
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  return hex == to_lower_ascii(sha256_hex);
}

std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // C:…
  // The path later goes to libarchive as a C string, which would end at the zero byte and name
  // another file than the one checked.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path out;
  for (const std::string& step : split(name, '/')) {
    if (step.empty() || step == ".") continue;
    // Refused even where it would stay inside, as in "a/../b", so the result can be joined to a
    // folder without further resolving.
    if (step == ".." || step.find('\\') != std::string::npos) return std::nullopt;
    out /= step;
  }
  // A name made of nothing but dropped steps, such as "./", would mean the folder itself.
  if (out.empty()) return std::nullopt;
  return out;
}

bool link_stays_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string_view::npos ||
      target.find('\0') != std::string_view::npos)
    return false;
  // Depth below the folder while walking from the link's own folder.
  long depth = 0;
  // A relative link starts from the folder that holds it, so its depth is the starting point: 1
  // for "lib/a.so".
  for (const auto& step : entry.parent_path()) {
    if (step == "..") return false;
    if (!step.empty() && step != ".") ++depth;
  }
  for (const std::string& step : split(target, '/')) {
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      // Tested at each step, not at the end, so a target that climbs out and comes back in is
      // refused too. From "lib/a.so", "../b.so" goes 1, 0, 1 and passes; "../../lib/b.so" reaches
      // -1.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

std::string archive_error(struct archive* a, const std::string& fallback) {
  // libarchive returns null when it has recorded no message, and a std::string must not be built
  // from null.
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

// Unpacks into `dest`, a folder of the unpacker's own; on a refusal it holds what was written before.
UnpackResult unpack_into(const fs::path& archive, const fs::path& dest, const UnpackLimits& limits) {
  UnpackResult r;
  std::error_code ec;
  fs::create_directories(dest, ec);
  // Resolved to a path without links, because the symlink check switched on below looks at the
  // folders above dest as well.
  const fs::path root = fs::weakly_canonical(dest, ec);
  if (ec) {
    r.error = ec.message() + ": " + dest.string();
    return r;
  }
  // The deleters release both handles on each of the early returns below.
  std::unique_ptr<struct archive, int (*)(struct archive*)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<struct archive, int (*)(struct archive*)> out(archive_write_disk_new(),
                                                                &archive_write_free);
  archive_read_support_format_zip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  // Entries are checked above and written under the folder's absolute path, so libarchive's own refusal
  // of absolute paths would refuse them all; its checks against ".." and writing through links stay.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    r.error = archive_error_string(in.get()) ? archive_error_string(in.get()) : "cannot open the archive";
    return r;
  }
  archive_entry* e = nullptr;
  int entries = 0;
  uint64_t bytes = 0;  // of the files before this entry
  const std::string too_large = "the archive unpacks to more than " + std::to_string(limits.bytes) + " bytes";
  for (;;) {
    const int status = archive_read_next_header(in.get(), &e);
    if (status == ARCHIVE_EOF) break;
    // A warning leaves the entry usable, so it does not end the unpacking.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      r.error = archive_error_string(in.get()) ? archive_error_string(in.get()) : "a broken archive";
      return r;
    }
    if (++entries > limits.entries) {
      r.error = "the archive holds more than " + std::to_string(limits.entries) + " entries";
      return r;
    }
    const char* raw = archive_entry_pathname(e);
    // A name libarchive cannot supply becomes "", which safe_entry_path refuses.
    const std::string name = raw ? raw : "";
    const auto rel = safe_entry_path(name);
    if (!rel) {
      r.error = "refused entry " + name;
      return r;
    }
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !link_stays_inside(*rel, target)) {
        r.error = "refused link " + name;
        return r;
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      r.error = "refused special entry " + name;
      return r;
    }
    if (const char* hard = archive_entry_hardlink(e)) {
      // A hard link names another entry of the archive, not a path relative to its own folder, so
      // it follows the rule for entry names and is placed under root in the same way.
      const auto to = safe_entry_path(hard);
      if (!to) {
        r.error = "refused link " + name;
        return r;
      }
      archive_entry_set_hardlink(e, (root / *to).c_str());
    }
    archive_entry_set_pathname(e, (root / *rel).c_str());
    // The mask removes set-id bits and write access for others; the added bits let the owner fill
    // and later delete what was unpacked. 04777 becomes 0755, a file of 0444 becomes 0644 and a
    // folder of 0555 becomes 0755.
    archive_entry_set_perm(e, (archive_entry_perm(e) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) {
      r.error = archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot write " + name;
      return r;
    }
    // The size an entry announces is checked before anything of it is written, and what it really
    // writes (up to the end of its last block, holes included) as it goes.
    const la_int64_t announced = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    // bytes never exceeds limits.bytes, so this subtraction cannot wrap; adding announced to bytes
    // instead could overflow. The sign is tested first because the cast would turn a negative size
    // into a huge one.
    if (announced < 0 || static_cast<uint64_t>(announced) > limits.bytes - bytes) {
      r.error = too_large;
      return r;
    }
    uint64_t extent = 0;
    if (type == AE_IFREG && archive_entry_size(e) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rs;
      while ((rs = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        // The offset is tested before the size so that the second subtraction cannot wrap either.
        // With 100 bytes left, a block of 20 at offset 90 is refused, since 20 is more than 10.
        if (offset < 0 || static_cast<uint64_t>(offset) > limits.bytes - bytes ||
            size > limits.bytes - bytes - static_cast<uint64_t>(offset)) {
          r.error = too_large;
          return r;
        }
        extent = std::max(extent, static_cast<uint64_t>(offset) + size);
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          r.error =
              archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot write " + name;
          return r;
        }
      }
      // Only end-of-file means the data was complete; any other status is a read error.
      if (rs != ARCHIVE_EOF) {
        r.error = archive_error_string(in.get()) ? archive_error_string(in.get()) : "a broken archive";
        return r;
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      r.error = archive_error_string(out.get()) ? archive_error_string(out.get()) : "cannot write " + name;
      return r;
    }
    // A link is also checked where it landed: through links made before it, a target that reads as
    // inside may still resolve outside.
    if (type == AE_IFLNK && !path_within(root / *rel, root)) {
      fs::remove(root / *rel, ec);
      r.error = "refused link " + name;
      return r;
    }
    // Takes the larger of the two figures; both were held to what was left, which keeps bytes
    // within the limit for the next entry.
    bytes += std::max(extent, static_cast<uint64_t>(announced));
    if (type == AE_IFREG) ++r.files;
  }
  // Closing applies folder attributes that libarchive puts off until the contents are written, so
  // it can still fail, and ok is set only after it.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    r.error = archive_error(out.get(), "cannot finish writing");
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace

UnpackResult unpack_archive(const fs::path& archive, const fs::path& dest, const UnpackLimits& limits) {
  std::error_code ec;
  fs::path target = dest.lexically_normal();
  // A trailing slash leaves no file name: "llm/build/" must become "llm/build" for the staging
  // folder to be "llm/.build.unpacking" beside it.
  if (!target.has_filename()) target = target.parent_path();
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::create_directories(parent, ec);
  // Beside the target, so that the finished folder takes its place in one rename.
  const fs::path staging = parent / ("." + target.filename().string() + ".unpacking");
  // Clears what an interrupted run left behind. The name depends on the target alone, so two calls
  // for the same target must not overlap.
  fs::remove_all(staging, ec);
  UnpackResult r = unpack_into(archive, staging, limits);
  if (r.ok) {
    // The old folder goes only after a complete unpacking, and it has to go first because a rename
    // cannot replace a folder with contents.
    fs::remove_all(target, ec);
    fs::rename(staging, target, ec);
    if (ec) {
      r.ok = false;
      r.error = ec.message() + ": " + target.string();
    }
  }
  // Also reached when the rename failed, so no staging folder is left in that case either.
  if (!r.ok) fs::remove_all(staging, ec);
  return r;
}

std::map<std::string, HubFile> read_hub_listing(std::string_view listing) {
  std::map<std::string, HubFile> files;
  const std::optional<Json> list = try_parse_json(listing);
  if (!list) return files;
  for (const Json& entry : array_or_empty(*list)) {
    const Json& path = get_or_null(entry, "path");
    if (get_or_null(entry, "type") != "file" || !path.is_string() || path.get_ref<const std::string&>().empty())
      continue;
    // A large file's entry describes its pointer in the repository; its `lfs` record, the file itself.
    const Json& lfs = get_or_null(entry, "lfs");
    // When an `lfs` record exists but lacks a size, the entry is dropped below; the pointer's size
    // is not used in its place.
    const Json& size = lfs.is_object() ? get_or_null(lfs, "size") : get_or_null(entry, "size");
    // Fractions, texts and negative numbers are refused here, so the conversion below is exact.
    if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<long long>() >= 0)) continue;
    HubFile f;
    f.size = size.is_number_unsigned() ? size.get<uint64_t>() : static_cast<uint64_t>(size.get<long long>());
    const std::string oid = to_lower_ascii(text_of(get_or_null(lfs, "oid")));
    // A value that is not a full SHA-256 leaves sha256 empty, as it is for a file without an `lfs`
    // record.
    if (oid.size() == 64 && oid.find_first_not_of("0123456789abcdef") == std::string::npos) f.sha256 = oid;
    // If a path occurs twice, the later entry wins.
    files[path.get<std::string>()] = f;
  }
  return files;
}

}  // namespace montra
