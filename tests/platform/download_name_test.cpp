/*
 * Tests how a suggested download name becomes a file name. download_file_name keeps only the last
 * path part, drops leading dots and spaces, replaces control characters and falls back to download
 * when nothing is left. It then cuts long names to MAX_FILE_NAME_BYTES on character boundaries
 * while keeping the extension. numbered_file_name and unused_download_path add a (n) counter
 * before the extension to find a free path in a folder.
 */
#include "platform/download_name.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

using namespace platform;

namespace {
// Builds long names; piece may be several bytes that form one UTF-8 character.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}
bool valid_utf8(const std::string& s) {
  // GLib's UTF-8 check shows that a cut never splits a multi-byte character.
  return g_utf8_validate(s.data(), (gssize)s.size(), nullptr);
}
}  // namespace

TEST(DownloadName, makes_a_plain_file_name_of_the_suggestion) {
  struct Case {
    std::string suggested, expected;
  };
  // Both slash and backslash count as separators, and a name left empty, such as ... or folder/,
  // becomes download.
  const Case cases[] = {
      {"report.txt", "report.txt"},
      {"../../etc/passwd", "passwd"},
      {"dir\\win.txt", "win.txt"},
      {"..hidden", "hidden"},
      {" . x.pdf", "x.pdf"},
      {"a\nb\x7f.txt", "a_b_.txt"},
      {"", "download"},
      {"...", "download"},
      {"folder/", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.expected) << c.suggested;
}

TEST(DownloadName, shortens_long_names_to_fit_the_file_system_keeping_the_extension) {
  // 255 bytes, less WebKit's ".wkdownload" while the file is written.
  EXPECT_EQ(MAX_FILE_NAME_BYTES, 244u);
  struct Case {
    std::string name;
    std::string ends_with;
  };
  const Case cases[] = {
      {repeat("a", 300) + ".pdf", ".pdf"},
      {repeat("é", 200) + ".txt", ".txt"},                   // 2-byte characters
      {repeat("\xe2\x82\xac", 120) + ".tar", ".tar"},        // 3-byte characters
      {repeat("\xf0\x9f\x93\x84", 90), "\xf0\x9f\x93\x84"},  // 4 bytes, no extension
      {repeat("b", 100) + "." + repeat("c", 200), "c"},      // an "extension" too long to keep
  };
  for (const auto& c : cases) {
    std::string got = download_file_name(c.name);
    EXPECT_LE(got.size(), MAX_FILE_NAME_BYTES) << c.name;
    // The lower bound shows the cut keeps as much as fits: at most a 4-byte character can be lost
    // at a boundary.
    EXPECT_GT(got.size(), MAX_FILE_NAME_BYTES - 4) << c.name;
    EXPECT_TRUE(valid_utf8(got)) << got;
    EXPECT_TRUE(got.ends_with(c.ends_with)) << got;
  }
  // Bytes that are not UTF-8 become U+FFFD before the name is cut.
  std::string broken = download_file_name(repeat("\xff", 300));
  EXPECT_TRUE(valid_utf8(broken));
  EXPECT_LE(broken.size(), MAX_FILE_NAME_BYTES);
}

TEST(DownloadName, numbers_a_taken_name_and_still_fits) {
  // Number 0 leaves the name as it is; any other number goes before the extension, or at the end
  // when there is none.
  EXPECT_EQ(numbered_file_name("report.txt", 0), "report.txt");
  EXPECT_EQ(numbered_file_name("report.txt", 2), "report (2).txt");
  EXPECT_EQ(numbered_file_name("notes", 1), "notes (1)");
  std::string long_name = repeat("z", 250) + ".md";
  std::string numbered = numbered_file_name(long_name, 12);
  // Trace: " (12).md" is 8 bytes, so the stem is cut from 250 to 236 bytes to land exactly on 244.
  EXPECT_EQ(numbered.size(), MAX_FILE_NAME_BYTES);
  EXPECT_TRUE(numbered.ends_with(" (12).md"));
}

TEST(DownloadName, finds_an_unused_path_without_throwing) {
  auto dir =
      std::filesystem::temp_directory_path() / ("zarvo-download-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The counter climbs past each name already taken, so with a.txt and a (1).txt present the
  // result is a (2).txt.
  EXPECT_EQ(unused_download_path(dir, "a.txt"), dir / "a.txt");
  std::ofstream(dir / "a.txt") << "x";
  std::ofstream(dir / "a (1).txt") << "x";
  EXPECT_EQ(unused_download_path(dir, "a.txt"), dir / "a (2).txt");
  // A name the file system refuses (too long) is not checked by throwing.
  std::string too_long = repeat("n", 300);
  EXPECT_NO_THROW(unused_download_path(dir, too_long));
  std::filesystem::remove_all(dir);
}
