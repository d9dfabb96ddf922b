#pragma once
// Where a download is saved: the name a server suggests, made into a plain
// file name that the file system accepts, and a path beside the files that
// are already there.
//
// These run inside GTK signal handlers, so nothing here throws on a file
// system error: an exception there would end the process.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The longest file name (in bytes) that common Linux file systems take is
// 255; WebKit writes a download to the name with ".wkdownload" appended
// first, so a download's name keeps room for that.
inline constexpr size_t MAX_FILE_NAME_BYTES = 255 - sizeof(".wkdownload") + 1;

// The suggested name as a plain file name: only its last path component,
// no leading dots or spaces, control characters as "_", valid UTF-8, and at
// most MAX_FILE_NAME_BYTES bytes. "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// `name` cut to at most `max_bytes` bytes at a UTF-8 character boundary,
// keeping its extension (the last "." and what follows, when that is short
// and not the whole name).
std::string shorten_file_name(std::string_view name, size_t max_bytes = MAX_FILE_NAME_BYTES);

// "name.ext" for n = 0, else "name (n).ext", shortened to fit as above.
std::string numbered_file_name(std::string_view name, int n);

// The first of "name.ext", "name (1).ext", "name (2).ext", ... in `dir` that
// does not exist yet. A name whose existence cannot be checked counts as
// taken.
std::filesystem::path unused_download_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace platform
