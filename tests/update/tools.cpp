#include "tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace update_test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zarvo-update-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders the tests made read-only must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string KeyPair::public_text() const { return read_file(public_file); }

KeyPair make_key(const fs::path& dir, const std::string& name) {
  KeyPair key{dir / (name + ".pub"), dir / (name + ".key")};
  if (run({"minisign", "-G", "-W", "-f", "-p", key.public_file, "-s", key.secret_file}) != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

std::string sign(const KeyPair& key, const fs::path& file, bool legacy,
                 const std::string& trusted_comment) {
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", key.secret_file, "-m", file, "-x", sig,
                                "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace update_test
