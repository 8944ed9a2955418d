#pragma once
// The metadata cache index.json: {id: {"sig": "{size}:{mtime}", "v": "1.4", "meta": {"probe"|"exif":
// record}}}. Reopening a large folder reads it for every file, so it is read without building a JSON
// document: one strict validating pass records where each entry lies, and only the entries asked
// for are looked at more closely. Records are flat objects of scalars and are copied token by token.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace montra {

// The decoded text of a raw JSON string body (as between the quotes); nothing when invalid.
std::optional<std::string> json_unescape(std::string_view raw_body);

// Appends `s` as a JSON string token (invalid UTF-8 replaced, as every writer of ours does).
void append_json_string(std::string& out, std::string_view s);

// The members of a flat record, as raw tokens. Reused between records to keep its storage.
class FlatRecord {
 public:
  // Reads an object; members whose values are objects or arrays are kept as raw text too. False when
  // `text` is no valid JSON object.
  bool parse(std::string_view text);

  std::optional<double> number(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  // The member is a text (without decoding it when that is not needed).
  bool has_text(std::string_view key) const;
  // The raw token of a member; "" when missing.
  std::string_view raw(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// Appends the record in its canonical members and order: the video probe record (dur, w, h, fps,
// vcodec, pix, audio, rot, hdr, creation) or the photo EXIF record (orient, w, h, dto, offset).
// Members of the wrong type take their empty value.
void append_probe_record(std::string& out, const FlatRecord& r);
void append_exif_record(std::string& out, const FlatRecord& r);

class CacheIndex {
 public:
  // Reads the file; a missing, unreadable or damaged file (or one that is no JSON object) gives an
  // empty index.
  void load(const std::filesystem::path& path);
  // The same on the file's text (what `load` reads); a damaged text gives an empty index.
  void load_text(std::string text);
  size_t size() const { return entries_.size(); }
  // The file's text as read ("" when it was missing or damaged).
  const std::string& text() const { return text_; }

  CacheIndex() = default;
  CacheIndex(const CacheIndex&) = delete;  // entries point into the text
  CacheIndex& operator=(const CacheIndex&) = delete;

  // The raw record of `id` when its entry has this signature and version and a record under the
  // kind's member ("probe" for videos, "exif" for photos) that is an object; "" otherwise.
  std::string_view reusable(std::string_view id, std::string_view sig, std::string_view version,
                            std::string_view record_member) const;

 private:
  std::string text_;
  std::deque<std::string> decoded_keys_;  // ids written with escapes (stable addresses)
  std::unordered_map<std::string_view, std::string_view> entries_;
};

}  // namespace montra
