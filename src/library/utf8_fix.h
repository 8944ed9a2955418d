#pragma once
// Bytes from outside (subtitle files, uploaded file names) turned into valid UTF-8 text.

#include <string>
#include <string_view>

namespace montra {

// The bytes as UTF-8 text: every byte that does not start a well-formed sequence (stray continuation
// bytes, overlong forms, surrogates, code points above U+10FFFF, cut sequences) becomes U+FFFD, and
// decoding goes on with the next byte. Valid text comes back unchanged.
std::string utf8_replace_invalid(std::string_view bytes);

// The bytes as UTF-8 text that keeps them apart: every byte that does not start a well-formed sequence
// (always 0x80–0xFF) becomes the private-use character U+EF00 + byte, so two file names that differ
// only in broken bytes stay different and the text survives JSON unchanged. Valid text comes back
// unchanged.
std::string utf8_escape_invalid(std::string_view bytes);

// A text as a file name (no folders) that every system takes: invalid bytes replaced as above, every
// run of characters other than letters and digits of any script, "_", ".", "-", blank, "(" and ")"
// turned into "_", blanks around it trimmed; `fallback` when nothing is left.
std::string clean_file_name(std::string_view text, std::string_view fallback);

}  // namespace montra
