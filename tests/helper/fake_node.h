#pragma once
// A stand-in for `node` on the login shell's PATH: a shell script written
// by the test. The login shell reads the profile of a throwaway HOME, which
// puts the script's folder first on PATH, as a user's profile would for a
// Node.js installed in their home.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "helper/helper.h"
#include "platform/fake/fake_shell.h"

namespace fake_node {

class Env {
 public:
  Env() {
    char pattern[] = "/tmp/zarvo-helper-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "resources");
    std::ofstream(root_ / "resources" / "helper.cjs") << "// not run: node is a stand-in\n";
    std::string profile = "PATH=\"" + (root_ / "bin").string() + ":$PATH\"; export PATH\n";
    std::ofstream(root_ / "home" / ".profile") << profile;
    std::ofstream(root_ / "home" / ".bash_profile") << profile;
    save("HOME");
    save("SHELL");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The body of the stand-in `node`, run by /bin/sh. It appends a line to
  // starts() each time it runs.
  void node(const std::string& body) const {
    auto path = root_ / "bin" / "node";
    std::ofstream(path) << "#!/bin/sh\necho \"$ZARVO_HELPER_KEY\" >> '" << starts().string()
                        << "'\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::filesystem::path starts() const { return root_ / "starts"; }
  std::filesystem::path file(const std::string& name) const { return root_ / name; }
  int start_count() const {
    std::ifstream in(starts());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // A fake shell whose resource directory holds helper.cjs, with a Helper.
  platform::ShellHandle shell(platform::Clock clock = platform::system_clock()) const {
    auto shell = platform::fake::make_shell();
    platform::fake::with_shell(shell, [&](platform::fake::ShellState& s) {
      s.resource_dir = root_ / "resources";
    });
    shell.manage(helper::Helper::make(std::move(clock)));
    return shell;
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace fake_node
