#include "platform/download_name.h"

#include <glib.h>

namespace platform {

namespace {

// An extension longer than this is part of the name rather than a type.
constexpr size_t MAX_EXTENSION_BYTES = 32;

// The longest prefix of `text` of at most `max_bytes` bytes that ends at a
// character boundary (the text is valid UTF-8).
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Continuation bytes are 10xxxxxx: back up to the start of the character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Splits "stem.ext" at the extension's dot; the extension keeps its dot.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > MAX_EXTENSION_BYTES)
    return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string shorten_file_name(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  auto [stem, ext] = split_extension(name);
  if (ext.size() >= max_bytes) return std::string(utf8_prefix(name, max_bytes));
  return std::string(utf8_prefix(stem, max_bytes - ext.size())) + std::string(ext);
}

std::string download_file_name(std::string_view suggested) {
  std::string name(suggested);
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  size_t start = name.find_first_not_of(". ");
  name.erase(0, start == std::string::npos ? name.size() : start);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (name.empty()) return "download";
  return shorten_file_name(valid_utf8(name));
}

std::string numbered_file_name(std::string_view name, int n) {
  if (n == 0) return shorten_file_name(name);
  auto [stem, ext] = split_extension(name);
  std::string suffix = " (" + std::to_string(n) + ")" + std::string(ext);
  if (suffix.size() >= MAX_FILE_NAME_BYTES) return shorten_file_name(name);
  return std::string(utf8_prefix(stem, MAX_FILE_NAME_BYTES - suffix.size())) + suffix;
}

std::filesystem::path unused_download_path(const std::filesystem::path& dir,
                                           std::string_view name) {
  std::filesystem::path candidate = dir / numbered_file_name(name, 0);
  for (int n = 1; n < 10000; ++n) {
    std::error_code ec;
    bool taken = std::filesystem::exists(candidate, ec);
    if (!taken && !ec) return candidate;
    candidate = dir / numbered_file_name(name, n);
  }
  return candidate;
}

}  // namespace platform
