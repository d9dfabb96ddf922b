#include "platform/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>  // AT_FDCWD
#include <stdio.h>  // renameat2
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace platform::install {

namespace fs = std::filesystem;

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// The entry's name inside the top folder, the empty name for the top folder
// itself and for the archive's root, or an error. Names are checked here,
// before they are moved under the staging folder: libarchive's own
// absolute-path check cannot run on the (absolute) staging target, while its
// ".." and symlink checks still do. Every part between slashes must be a
// plain name: an empty part ("a//b", or "zarvo-email//tmp/x", whose inner
// name would be the absolute "/tmp/x"), "." and ".." are refused. A single
// slash may end a folder's name. A leading "./", as `tar -C DIR .` writes,
// is the one exception: it names the root, so "./" is the root itself and
// "./zarvo-email/x" is "zarvo-email/x".
Result<std::string> inner_name(std::string_view name) {
  if (name.empty()) return error("an entry without a name");
  if (name.front() == '/') return error("an absolute path in the archive");
  if (name.starts_with("./")) {
    name.remove_prefix(2);
    if (name.empty()) return std::string();
  }
  std::string_view parts = name;
  if (parts.ends_with('/')) parts.remove_suffix(1);
  for (size_t start = 0;;) {
    size_t slash = parts.find('/', start);
    std::string_view part =
        parts.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") return error("a \"..\" path in the archive");
    if (part == ".") return error("a \".\" part in an archive path");
    if (part.empty()) return error("an empty part in an archive path");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view top = TOP_FOLDER;
  if (name == top || name == std::string(top) + "/") return std::string();
  if (!name.starts_with(std::string(top) + "/")) return error("an entry outside the top folder");
  std::string inner(name.substr(top.size() + 1));
  if (inner.starts_with('/')) return error("an absolute path in the archive");
  return inner;
}

// Whether `path`, lexically normalised, lies inside `folder` (itself
// normalised, not the folder itself). Independent of `inner_name`, so that
// no name that check lets through can be written outside the staging folder.
bool inside(const fs::path& folder, const fs::path& path) {
  fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && rel.is_relative() && *rel.begin() != ".." && rel != ".";
}

// A tar archive is made of 512-byte blocks; each entry begins with one,
// and two blocks of zeros mark the end.
constexpr uint64_t TAR_BLOCK = 512;
constexpr uint64_t TAR_END = 2 * TAR_BLOCK;

// The running count of what the archive unpacks to, against the limit.
struct Unpacked {
  uint64_t bytes = 0;
  uint64_t max;
  Status add(uint64_t more) {
    if (more > max - bytes) return error("the archive unpacks to more than the limit");
    bytes += more;
    return {};
  }
};

// Reads the current entry's data to its end, writing it to `out` unless
// that is null. The entry counts as the largest of its size as the header
// gives it (already counted, as `counted`), the bytes read of it and the
// end of its last block: a sparse file's size is its full size, holes
// included, and its blocks may claim more; the header's size is not
// trusted; an entry that is skipped is decompressed all the same.
Status copy_data(archive* in, archive* out, const std::string& name, Unpacked& unpacked,
                 uint64_t counted) {
  const void* block;
  size_t size;
  la_int64_t offset;
  uint64_t read = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return error("a broken archive: " + archive_error(in));
    if (offset < 0) return error("a broken archive: a block before the start of " + name);
    read += size;
    uint64_t reached = std::max(read, static_cast<uint64_t>(offset) + size);
    if (reached > counted) {
      if (auto s = unpacked.add(reached - counted); !s) return s;
      counted = reached;
    }
    if (out && archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
      return error("cannot write " + name + ": " + archive_error(out));
  }
}

// The next entry, or null at the end of the archive. Whatever the reader
// reads past on its way to the entry's own header block counts toward the
// limit, as an entry's data does: pax global and extended headers, long
// names, sparse maps, and the data of an entry the reader skips by itself.
// A pax global header is never shown to us, and nothing limits how many of
// them come in a row. At the end of the archive the reader reads the end
// marker instead of an entry's header block; neither counts. The reader
// also takes the end of an archive cut short of the marker's two blocks,
// which may then count up to two blocks less.
Result<archive_entry*> next_header(archive* in, Unpacked& unpacked) {
  la_int64_t before = archive_filter_bytes(in, 0);
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(in, &entry);
  if (r != ARCHIVE_OK && r != ARCHIVE_EOF) return error("a broken archive: " + archive_error(in));
  uint64_t passed = static_cast<uint64_t>(archive_filter_bytes(in, 0) - before);
  uint64_t own = r == ARCHIVE_EOF ? TAR_END : TAR_BLOCK;
  if (passed > own) {
    if (auto s = unpacked.add(passed - own); !s) return s.error();
  }
  if (r == ARCHIVE_EOF) return nullptr;
  return entry;
}

Status extract(std::span<const uint8_t> bytes, const fs::path& target, const Limits& limits) {
  Reader in(archive_read_new(), archive_read_free);
  Writer out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return error("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No ARCHIVE_EXTRACT_OWNER and no ARCHIVE_EXTRACT_PERM: files belong to
  // the user who installs and get the archive's mode bits minus set-id,
  // sticky and the umask.
  archive_write_disk_set_options(out.get(),
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return error("not an archive: " + archive_error(in.get()));

  Unpacked unpacked{.max = limits.max_unpacked_bytes};
  uint64_t entries = 0;
  bool saw_executable = false;
  for (;;) {
    auto next = next_header(in.get(), unpacked);
    if (!next) return next.error();
    archive_entry* entry = *next;
    if (!entry) break;
    if (++entries > limits.max_entries) return error("too many entries in the archive");
    const char* raw_name = archive_entry_pathname(entry);
    auto name = inner_name(raw_name ? raw_name : "");
    if (!name) return name.error();
    auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return error("a link, device or special file in the archive");
    // The size as the header gives it, a sparse file's full size, counts
    // before anything is written.
    if (archive_entry_size(entry) < 0) return error("the archive unpacks to more than the limit");
    uint64_t size = static_cast<uint64_t>(archive_entry_size(entry));
    if (auto s = unpacked.add(size); !s) return s;
    if (name->empty()) {
      // The top folder itself, or the root: the target is both.
      if (auto s = copy_data(in.get(), nullptr, *name, unpacked, size); !s) return s;
      continue;
    }
    if (*name == EXECUTABLE && type == AE_IFREG) saw_executable = true;
    fs::path joined = target / *name;
    if (!inside(target, joined)) return error("an entry outside the staging folder: " + *name);
    std::string path = joined.string();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return error("cannot write " + *name + ": " + archive_error(out.get()));
    if (type == AE_IFREG) {
      if (auto s = copy_data(in.get(), out.get(), *name, unpacked, size); !s) return s;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return error("cannot write " + *name + ": " + archive_error(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return error("cannot finish writing: " + archive_error(out.get()));
  if (!saw_executable) return error("the archive has no zarvo-email executable at its top");
  return {};
}

Status check_executable(const fs::path& folder) {
  struct stat st;
  if (::lstat((folder / EXECUTABLE).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0)
    return error("the new version has no executable zarvo-email at its top");
  return {};
}

// A fresh sibling ".<name>.<kind>-XXXXXX" of `dir`.
Result<fs::path> make_sibling(const fs::path& dir, const char* kind) {
  std::string tmpl =
      (dir.parent_path() / ("." + dir.filename().string() + "." + kind + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return error("cannot write beside the installation folder: " + std::string(strerror(errno)));
  return fs::path(tmpl);
}

}  // namespace

Result<fs::path> running_install_dir() {
  std::error_code ec;
  auto exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return error("the running executable cannot be found: " + ec.message());
  return exe.parent_path();
}

Status install_archive(std::span<const uint8_t> archive, const fs::path& install_dir,
                       const Limits& limits) {
  std::error_code ec;
  // Resolving links keeps the symlink check of the extraction to the
  // archive's own names, and swaps the real folder, not a link to it.
  fs::path dir = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(dir, ec))
    return error("no installation folder at " + install_dir.string());
  auto staging = make_sibling(dir, "new");
  if (!staging) return staging.error();
  auto discard = [&](Error e) -> Status {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    return e;
  };
  // mkdtemp makes the folder 0700; an installation is readable by all.
  fs::permissions(*staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (auto s = extract(archive, *staging, limits); !s) return discard(s.error());
  if (auto s = check_executable(*staging); !s) return discard(s.error());
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0)
    return discard(
        error("cannot replace the installation folder: " + std::string(strerror(errno))));
  // The staging name now holds the old version. Give it the name the next
  // start looks for; when that fails it stays under the staging name, which
  // is then left in place rather than risk removing a running install.
  auto old = make_sibling(dir, "old");
  if (old) {
    if (::rename(staging->c_str(), old->c_str()) != 0) fs::remove(*old, ec);
  }
  return {};
}

void remove_old_installs(const fs::path& install_dir) {
  std::error_code ec;
  fs::path dir = fs::canonical(install_dir, ec);
  if (ec) return;
  // Ours are the folders `make_sibling` makes: ".<name>.old-XXXXXX", and
  // ".<name>.new-XXXXXX", the staging folder of an install that was killed
  // (before the swap it holds a part of the new version, between the swap
  // and the rename the whole old one). The installation folder itself is
  // never among them: the swap exchanges the two in one step.
  const std::string base = "." + dir.filename().string() + ".";
  auto ours = [&](const std::string& name) {
    if (!name.starts_with(base) || name.size() != base.size() + 4 + 6) return false;
    std::string_view kind = std::string_view(name).substr(base.size(), 4);
    return kind == "old-" || kind == "new-";
  };
  for (const auto& entry : fs::directory_iterator(dir.parent_path(), ec)) {
    if (ours(entry.path().filename().string()) && entry.is_directory(ec) && !entry.is_symlink(ec))
      fs::remove_all(entry.path(), ec);
  }
}

}  // namespace platform::install
