// Setup removes the meeting pieces that a crashed run left on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "main/setup.h"
#include "meeting/upload.h"
#include "platform/fake/fake_shell.h"
#include "platform/update.h"

namespace fs = std::filesystem;

namespace {

// The app tests get a cache directory of their own, set before GLib first
// reads it, so that no test touches the user's. Every process of the test
// binary makes one (CTest runs each test in a process of its own), and
// removes it as it ends.
struct CacheHome {
  fs::path path;
  CacheHome() {
    std::string t = (fs::temp_directory_path() / "app-tests-cache-XXXXXX").string();
    if (::mkdtemp(t.data())) {
      ::setenv("XDG_CACHE_HOME", t.c_str(), 1);
      path = t;
    }
  }
  ~CacheHome() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
const CacheHome CACHE_HOME;

}  // namespace

TEST(Setup, removes_a_spool_left_by_a_crashed_run) {
  auto shell = platform::fake::make_shell();
  // The update thread that setup starts stays off the network.
  platform::UpdateClient offline;
  offline.check = []() -> platform::Result<std::optional<platform::Update>> {
    return platform::error("offline");
  };
  shell.manage(std::make_shared<platform::UpdateClient>(offline));
  const fs::path spool = meeting::spool_dir(shell.config());
  ASSERT_FALSE(CACHE_HOME.path.empty());
  ASSERT_EQ(spool.string().rfind(CACHE_HOME.path.string(), 0), 0u) << spool;
  fs::create_directories(spool / "meeting-Ab12Cd");
  std::ofstream(spool / "meeting-Ab12Cd" / "0000000000.wav") << "RIFF";
  ASSERT_TRUE(app::setup_app(shell).ok());
  EXPECT_FALSE(fs::exists(spool));
}
