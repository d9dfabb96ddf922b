#include "platform/update/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <pwd.h>

#include "tools.h"

using namespace platform::install;
using namespace update_test;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An installed version 1.0.0 at <tmp>/lib/zarvo-email.
struct Installed : ::testing::Test {
  TempDir tmp;
  fs::path lib = tmp.path / "lib";
  fs::path app = lib / "zarvo-email";
  void SetUp() override {
    fs::create_directories(app / "resources");
    write_file(app / "zarvo-email", "#!/bin/sh\necho 1.0.0\n");
    fs::permissions(app / "zarvo-email", fs::perms::owner_all);
    write_file(app / "resources" / "version.txt", "1.0.0");
  }
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(lib)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string installed_version() const { return read_file(app / "resources" / "version.txt"); }
};

// GNU tar's gzip archive of a top folder holding the executable and
// `holes` files of 3000 bytes that are holes only, made in `dir` with
// `options` ("--sparse" stores such a file as its size and no data;
// without it, the file's 3000 zero bytes are stored).
std::string made_by_tar(const fs::path& dir, int holes, const std::vector<std::string>& options) {
  fs::path tree = dir / "tree";
  fs::create_directories(tree / "zarvo-email");
  write_file(tree / "zarvo-email" / "zarvo-email", "#!/bin/sh\n");
  fs::permissions(tree / "zarvo-email" / "zarvo-email", fs::perms::owner_all);
  for (int i = 0; i < holes; ++i) {
    fs::path hole = tree / "zarvo-email" / ("hole" + std::to_string(i));
    write_file(hole, "");
    fs::resize_file(hole, 3000);
  }
  fs::path made = dir / "made.tar.gz";
  std::vector<std::string> argv{"tar", "-czf", made.string(), "-C", tree.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("zarvo-email");
  if (run(argv) != 0) return {};
  return read_file(made);
}

// What an uncompressed tar archive counts toward the unpacked limit: each
// entry's size, and each block the reader reads past on its way to an
// entry's own header block (pax global and extended headers and GNU long
// names, with their header blocks); not the entries' own header blocks, the
// padding of their data to whole blocks or the end-of-archive marker. -1
// for an archive this does not read (sparse files, links, no end marker).
int64_t counted_size(const std::string& tar) {
  constexpr size_t BLOCK = 512;
  int64_t count = 0;
  for (size_t at = 0; at + BLOCK <= tar.size();) {
    std::string_view header(tar.data() + at, BLOCK);
    if (header.find_first_not_of('\0') == std::string_view::npos) return count;
    // The size field is octal, ended by a NUL or a space.
    const std::string size_field(header.substr(124, 12));
    char* end = nullptr;
    uint64_t size = std::strtoull(size_field.c_str(), &end, 8);
    if (end == size_field.c_str()) return -1;
    uint64_t data = (size + BLOCK - 1) / BLOCK * BLOCK;
    switch (header[156]) {
      case 'x':
      case 'g':
      case 'L':
      case 'K':
        count += static_cast<int64_t>(BLOCK + data);
        break;
      case '0':
      case '\0':
      case '5':
        count += static_cast<int64_t>(size);
        break;
      default:
        return -1;
    }
    at += BLOCK + data;
  }
  return -1;
}

// GNU tar's gzip archive, made in `dir` with `options`, of a top folder
// holding the executable and a file `name`, filled so that the archive
// counts exactly `count` bytes toward the unpacked limit (counted_size);
// the empty string when that cannot be done.
std::string made_to_count(const fs::path& dir, const std::vector<std::string>& options,
                          const std::string& name, int64_t count) {
  fs::path tree = dir / "tree";
  fs::create_directories(tree / "zarvo-email");
  write_file(tree / "zarvo-email" / "zarvo-email", "#!/bin/sh\n");
  fs::permissions(tree / "zarvo-email" / "zarvo-email", fs::perms::owner_all);
  fs::path made = dir / "made.tar";
  // The extended headers' lengths may change with the file's size and
  // times; a few rounds settle them.
  int64_t fill = 0;
  for (int round = 0; round < 3 && fill >= 0; ++round) {
    write_file(tree / "zarvo-email" / name, std::string(static_cast<size_t>(fill), 'f'));
    std::vector<std::string> argv{"tar", "-cf", made.string(), "-C", tree.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("zarvo-email");
    if (run(argv) != 0) return {};
    int64_t counted = counted_size(read_file(made));
    if (counted < 0) return {};
    if (counted == count) {
      if (run({"gzip", "-n", made.string()}) != 0) return {};
      return read_file(made.string() + ".gz");
    }
    fill += count - counted;
  }
  return {};
}

}  // namespace

TEST_F(Installed, swaps_in_the_new_folder_and_the_next_start_removes_the_old_one) {
  ASSERT_TRUE(install_archive(bytes_of(good_archive("1.4.0")), app));
  EXPECT_EQ(installed_version(), "1.4.0");
  struct stat st;
  ASSERT_EQ(::stat((app / "zarvo-email").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The old version waits beside it under its own name, whole.
  auto names = siblings();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".zarvo-email.old-")) << names[0];
  EXPECT_EQ(read_file(lib / names[0] / "resources" / "version.txt"), "1.0.0");
  remove_old_installs(app);
  EXPECT_EQ(siblings(), std::vector<std::string>{"zarvo-email"});
  EXPECT_EQ(installed_version(), "1.4.0");
}

// `tar -C DIR .` names every entry with a leading "./", beginning with the
// root "./" itself: such an archive installs exactly as one without.
TEST_F(Installed, installs_an_archive_whose_names_begin_with_dot_slash) {
  fs::path tree = tmp.path / "tree";
  fs::create_directories(tree / "zarvo-email" / "resources");
  write_file(tree / "zarvo-email" / "zarvo-email", "#!/bin/sh\necho 1.4.0\n");
  fs::permissions(tree / "zarvo-email" / "zarvo-email", fs::perms::owner_all);
  write_file(tree / "zarvo-email" / "resources" / "version.txt", "1.4.0");
  fs::path made = tmp.path / "made.tar.gz";
  ASSERT_EQ(run({"tar", "-czf", made.string(), "-C", tree.string(), "."}), 0);
  struct Case {
    const char* name;
    std::string archive, version;
  };
  const Case cases[] = {
      {"made by tar -C DIR .", read_file(made), "1.4.0"},
      {"./ before the top folder",
       make_tar_gz({
           {"./", TarEntry::dir, "", 0755},
           {"./zarvo-email/", TarEntry::dir, "", 0755},
           {"./zarvo-email/zarvo-email", TarEntry::file, "#!/bin/sh\necho 1.5.0\n", 0755},
           {"./zarvo-email/resources/version.txt", TarEntry::file, "1.5.0", 0644},
       }),
       "1.5.0"},
  };
  for (const auto& c : cases) {
    auto result = install_archive(bytes_of(c.archive), app);
    EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    if (!result) continue;
    EXPECT_EQ(installed_version(), c.version) << c.name;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(app))
      files.push_back(fs::relative(e.path(), app).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{"resources", "resources/version.txt", "zarvo-email"}))
        << c.name;
    struct stat st;
    ASSERT_EQ(::stat((app / "zarvo-email").c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) << c.name;
  }
}

TEST_F(Installed, restores_neither_owners_nor_set_id_bits) {
  auto archive = make_tar_gz({
      {"zarvo-email/zarvo-email", TarEntry::file, "#!/bin/sh\n", 06755, "", 4321},
      {"zarvo-email/tool", TarEntry::file, "x", 01777, "", 4321},
  });
  ASSERT_TRUE(install_archive(bytes_of(archive), app));
  for (const char* name : {"zarvo-email", "tool"}) {
    struct stat st;
    ASSERT_EQ(::stat((app / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
  }
}

TEST_F(Installed, refuses_unsafe_or_broken_archives_and_changes_nothing) {
  const std::string exe = "#!/bin/sh\n";
  auto with_exe = [&](std::vector<TarEntry> extra) {
    std::vector<TarEntry> all{{"zarvo-email/zarvo-email", TarEntry::file, exe, 0755}};
    all.insert(all.end(), extra.begin(), extra.end());
    return make_tar_gz(all);
  };
  fs::path outside = tmp.path / "x";
  TempDir made[4];
  // GNU tar's pax archives give each entry an extended header of its
  // times; without them an entry is its header block and its data.
  const std::string pax_without_times = "--pax-option=delete=atime,delete=ctime,delete=mtime";
  struct Case {
    std::string name;
    std::string archive;
    const char* why;
  };
  std::vector<Case> cases = {
      {"a ../ path", with_exe({{"zarvo-email/../x", TarEntry::file, "escaped"}}), "\"..\" path"},
      {"a ../ path at the top", with_exe({{"../x", TarEntry::file, "escaped"}}), "\"..\" path"},
      {"an absolute path", with_exe({{outside.string(), TarEntry::file, "escaped"}}),
       "absolute path"},
      {"a symlink", with_exe({{"zarvo-email/link", TarEntry::symlink, "", 0777, outside.string()}}),
       "link, device"},
      {"a symlink then a file through it",
       with_exe({{"zarvo-email/d", TarEntry::symlink, "", 0777, tmp.path.string()},
                 {"zarvo-email/d/x", TarEntry::file, "escaped"}}),
       "link, device"},
      {"a hard link",
       with_exe({{"zarvo-email/hard", TarEntry::hardlink, "", 0644, "zarvo-email/zarvo-email"}}),
       "link, device"},
      {"a device", with_exe({{"zarvo-email/null", TarEntry::chardev}}), "link, device"},
      {"a FIFO", with_exe({{"zarvo-email/pipe", TarEntry::fifo}}), "link, device"},
      {"an entry outside the top folder", with_exe({{"other/x", TarEntry::file, "x"}}),
       "outside the top folder"},
      // std::filesystem's "/" drops its left side for an absolute right
      // side: this entry would land on the absolute path itself.
      {"an absolute path behind an empty part",
       with_exe({{"zarvo-email/" + outside.string(), TarEntry::file, "escaped"}}), "empty part"},
      {"an empty part", with_exe({{"zarvo-email/a//b", TarEntry::file, "x"}}), "empty part"},
      {"a \".\" part", with_exe({{"zarvo-email/./x", TarEntry::file, "x"}}), "\".\" part"},
      // A leading "./" is the root and nothing more.
      {"a ../ path behind ./", with_exe({{"./../x", TarEntry::file, "escaped"}}), "\"..\" path"},
      {"an absolute path behind ./",
       with_exe({{"./" + outside.string(), TarEntry::file, "escaped"}}), "empty part"},
      {"a second ./", with_exe({{"././zarvo-email/x", TarEntry::file, "x"}}), "\".\" part"},
      {"an entry outside the top folder behind ./", with_exe({{"./other/x", TarEntry::file, "x"}}),
       "outside the top folder"},
      {"no executable", make_tar_gz({{"zarvo-email/readme", TarEntry::file, "x"}}),
       "no zarvo-email executable"},
      {"an executable that cannot run",
       make_tar_gz({{"zarvo-email/zarvo-email", TarEntry::file, exe, 0644}}),
       "no executable zarvo-email"},
      {"a folder named like the executable",
       make_tar_gz({{"zarvo-email/zarvo-email/", TarEntry::dir, "", 0755}}),
       "no zarvo-email executable"},
      {"more than the size cap",
       with_exe({{"zarvo-email/big", TarEntry::file, std::string(5000, 'b')}}),
       "more than the limit"},
      // Entries that are skipped rather than written still unpack: each
      // body below fits the cap, the three together do not.
      {"more than the size cap with the top folder entry's body",
       with_exe({{"zarvo-email", TarEntry::file, std::string(3000, 't')},
                 {"zarvo-email/more", TarEntry::file, std::string(2000, 'm')}}),
       "more than the limit"},
      {"more than the size cap with the top folder entry's body behind ./",
       with_exe({{"./zarvo-email", TarEntry::file, std::string(3000, 't')},
                 {"zarvo-email/more", TarEntry::file, std::string(2000, 'm')}}),
       "more than the limit"},
      // A sparse file counts at its full size, holes included: each of
      // these fits the cap, together they do not.
      {"sparse files over the size cap together", made_by_tar(made[0].path, 3, {"--sparse"}),
       "more than the limit"},
      {"sparse files of pax over the size cap together",
       made_by_tar(made[1].path, 2, {"--sparse", "--format=pax", pax_without_times}),
       "more than the limit"},
      // A pax global header's data is read past, never written: it counts.
      {"more than the size cap in a pax global header",
       made_by_tar(made[2].path, 0,
                   {"--format=pax", pax_without_times + ",comment=" + std::string(5000, 'g')}),
       "more than the limit"},
      {"a pax global header and a file over the size cap together",
       made_by_tar(made[3].path, 1,
                   {"--format=pax", pax_without_times + ",comment=" + std::string(2500, 'g')}),
       "more than the limit"},
      {"not an archive", std::string(1000, 'n'), "not an archive"},
      {"a truncated archive", good_archive("1.4.0").substr(0, 60), "not an archive"},
  };
  Limits limits;
  limits.max_unpacked_bytes = 4096;
  // Archives made by GNU tar whose files and headers come to exactly the
  // limit install; the same a byte over it are refused. Neither the
  // entries' own header blocks nor the end-of-archive marker count.
  struct Shape {
    const char* name;
    std::vector<std::string> options;
    std::string file;
  };
  const Shape shapes[] = {
      {"gnu", {"--format=gnu"}, "fill"},
      {"gnu with a long name", {"--format=gnu"}, std::string(150, 'n')},
      {"pax", {"--format=pax"}, "fill"},
      {"pax with a long name", {"--format=pax"}, std::string(150, 'n')},
      {"pax with a global header",
       {"--format=pax", pax_without_times + ",comment=" + std::string(1000, 'g')},
       "fill"},
  };
  TempDir shaped;
  std::vector<std::pair<std::string, std::string>> at_the_limit;
  for (size_t i = 0; i < std::size(shapes); ++i) {
    const Shape& shape = shapes[i];
    for (int over : {0, 1}) {
      fs::path dir = shaped.path / (std::to_string(i) + "-" + std::to_string(over));
      auto archive = made_to_count(dir, shape.options, shape.file,
                                   static_cast<int64_t>(limits.max_unpacked_bytes) + over);
      ASSERT_FALSE(archive.empty()) << shape.name << " cannot be made to size";
      if (over)
        cases.push_back(
            {std::string(shape.name) + ", a byte over the limit", archive, "more than the limit"});
      else
        at_the_limit.emplace_back(std::string(shape.name) + ", exactly the limit", archive);
    }
  }
  for (const auto& c : cases) {
    auto result = install_archive(bytes_of(c.archive), app, limits);
    EXPECT_FALSE(result) << c.name;
    if (!result) {
      EXPECT_NE(result.error().message.find(c.why), std::string::npos)
          << c.name << ": " << result.error().message;
    }
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    EXPECT_FALSE(fs::exists(tmp.path / "d")) << c.name;
    EXPECT_EQ(installed_version(), "1.0.0") << c.name;
    EXPECT_EQ(siblings(), std::vector<std::string>{"zarvo-email"}) << c.name;
  }
  // The same limits let a good archive through, those that come to exactly
  // the limit, and a sparse file within them, which comes out at its full
  // size.
  EXPECT_TRUE(install_archive(bytes_of(good_archive("1.4.0")), app, limits));
  for (const auto& [name, archive] : at_the_limit) {
    auto result = install_archive(bytes_of(archive), app, limits);
    EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error().message);
  }
  TempDir sparse;
  auto one_hole = made_by_tar(sparse.path, 1, {"--sparse"});
  auto result = install_archive(bytes_of(one_hole), app, limits);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_file(app / "hole0"), std::string(3000, '\0'));
}

TEST_F(Installed, an_installation_the_user_cannot_write_fails_cleanly) {
  auto archive = good_archive("1.4.0");
  auto attempt = [&] { return install_archive(bytes_of(archive), app).ok() ? 0 : 1; };
  int failed;
  if (::geteuid() == 0) {
    // Root writes anywhere: try as an ordinary user, as a system package's
    // user would.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::permissions(tmp.path,
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
      ::_exit(attempt());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    failed = WEXITSTATUS(status);
  } else {
    fs::permissions(lib, fs::perms::owner_read | fs::perms::owner_exec);
    failed = attempt();
    fs::permissions(lib, fs::perms::owner_all);
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(installed_version(), "1.0.0");
  EXPECT_EQ(siblings(), std::vector<std::string>{"zarvo-email"});
}

// An install killed at any moment leaves its staging folder, or, killed
// between the swap and the rename, the old version under the staging name.
// The next start removes both kinds, as it removes old versions, and
// nothing else; the installed folder is whole throughout.
TEST_F(Installed, the_next_start_removes_what_a_killed_install_left) {
  auto big = make_tar_gz({
      {"zarvo-email/zarvo-email", TarEntry::file, "#!/bin/sh\necho 1.4.0\n", 0755},
      {"zarvo-email/big", TarEntry::file, std::string(size_t{64} << 20, 'b')},
      {"zarvo-email/resources/version.txt", TarEntry::file, "1.4.0"},
  });
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(install_archive(bytes_of(big), app) ? 0 : 1);
  // Killed as soon as its staging folder exists, mid-extraction.
  for (int i = 0; i < 20000 && siblings().size() < 2; ++i) ::usleep(100);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(installed_version() == "1.0.0" || installed_version() == "1.4.0");
  EXPECT_TRUE(fs::exists(app / "zarvo-email"));

  // The old version left under a staging name, and names that are not ours.
  fs::create_directories(lib / ".zarvo-email.new-Ab12Cd" / "resources");
  write_file(lib / ".zarvo-email.new-Ab12Cd" / "resources" / "version.txt", "0.9.0");
  fs::create_directories(lib / ".zarvo-email.old-Ef34Gh");
  const std::vector<std::string> others{".other.new-Ab12Cd", "zarvo-email.new-Ab12Cd",
                                        "zarvo-email.new-file"};
  for (const auto& name : others) fs::create_directories(lib / name);
  write_file(lib / ".zarvo-email.newer", "not ours");

  remove_old_installs(app);
  auto expected = others;
  expected.push_back(".zarvo-email.newer");
  expected.push_back("zarvo-email");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(siblings(), expected);
  EXPECT_TRUE(installed_version() == "1.0.0" || installed_version() == "1.4.0");
  EXPECT_TRUE(fs::exists(app / "zarvo-email"));
}
