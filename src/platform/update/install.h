#pragma once
// Installing a new version: the update archive replaces the installation
// folder, the folder that holds the running executable with its resources
// beside it (`cmake --install` lays it out as <prefix>/lib/zarvo-email/).
//
// The archive is a gzip-compressed tar with one top folder, "zarvo-email/",
// whose contents become the new installation folder. The steps:
//   1. make a fresh sibling folder ".zarvo-email.new-XXXXXX" beside it;
//   2. extract into it: plain files and folders only (links, devices, FIFOs
//      and sockets are refused), no absolute paths, no empty, "." or ".."
//      path parts (but for a leading "./", which names the archive's root),
//      every entry's path checked to stay inside the staging folder, nothing
//      written through a link, no owners and no set-id bits restored, the
//      unpacked size and the number of entries capped. The unpacked size
//      counts every entry, written or skipped, at its full size (a sparse
//      file's holes included) and whatever the reader reads past between
//      entries' header blocks (pax global and extended headers, long names,
//      sparse maps, with their own header blocks), but neither the
//      entries' own header blocks nor the end-of-archive marker: an
//      archive in GNU tar's default format, one header block an entry,
//      counts its files' sizes and nothing more;
//   3. check that it holds the executable "zarvo-email" at its top;
//   4. swap it with the installation folder in one step
//      (renameat2 RENAME_EXCHANGE), so the installed folder is at every
//      moment either the whole old version or the whole new one;
//   5. rename the old version to ".zarvo-email.old-XXXXXX"; the running
//      process may still read from it, so it stays until the next start
//      calls `remove_old_installs`.
// Any failure removes the sibling and leaves the installation untouched.

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/result.h"

namespace platform::install {

inline constexpr const char TOP_FOLDER[] = "zarvo-email";
inline constexpr const char EXECUTABLE[] = "zarvo-email";

struct Limits {
  uint64_t max_unpacked_bytes = uint64_t{1} << 30;  // 1 GiB
  uint64_t max_entries = 100000;
};

// The folder of the running executable, links resolved.
Result<std::filesystem::path> running_install_dir();

Status install_archive(std::span<const uint8_t> archive, const std::filesystem::path& install_dir,
                       const Limits& limits = {});

// Removes what earlier installs left beside `install_dir`: the old versions
// and the staging folders of installs that were killed. Called at start,
// before any install of this process. Failures are ignored: a folder that
// cannot be removed now is tried again at the next start.
void remove_old_installs(const std::filesystem::path& install_dir);

}  // namespace platform::install
