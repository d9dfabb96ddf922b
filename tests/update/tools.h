#pragma once
// Real tools for the update tests: Debian's `minisign` makes key pairs and
// signatures, `tar` and `gzip` make archives, all at test time.

#include <filesystem>
#include <string>
#include <vector>

namespace update_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// Runs argv[0] with the arguments, standard input and output on /dev/null; its exit
// status (-1 when it could not run).
int run(const std::vector<std::string>& argv);

struct KeyPair {
  fs::path public_file, secret_file;
  std::string public_text() const;
};
// A key pair without a password, in `dir`.
KeyPair make_key(const fs::path& dir, const std::string& name = "key");
// Signs `file` into `file`.minisig and returns that file's text.
std::string sign(const KeyPair& key, const fs::path& file, bool legacy = false,
                 const std::string& trusted_comment = "timestamp:1 file:zarvo-email.tar.gz");

// Standard base64 with padding, as a manifest carries a signature file.
std::string base64(const std::string& bytes);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

}  // namespace update_test

namespace update_test {

// One entry of a test archive, written as it stands (no checks).
struct TarEntry {
  enum Kind { file, dir, symlink, hardlink, chardev, fifo };
  TarEntry(std::string name_, Kind kind_ = file, std::string content_ = "", unsigned mode_ = 0644,
           std::string link_ = "", long uid_ = 0)
      : name(std::move(name_)),
        kind(kind_),
        content(std::move(content_)),
        mode(mode_),
        link(std::move(link_)),
        uid(uid_) {}
  std::string name;
  Kind kind;
  std::string content;  // file only
  unsigned mode;
  std::string link;  // symlink and hardlink targets
  long uid;
};
// A gzip-compressed tar (pax) of the entries, in memory.
std::string make_tar_gz(const std::vector<TarEntry>& entries);
// The smallest good update: zarvo-email/zarvo-email (a shell script that
// prints `version`) and zarvo-email/resources/version.txt.
std::string good_archive(const std::string& version);

}  // namespace update_test

namespace update_test {

// The stand-in's update routes on a free loopback port, serving `dir`
// (tests/service/update_server.mjs). Stopped with the object.
struct UpdateServer {
  explicit UpdateServer(const fs::path& dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;
  std::string url(const std::string& path) const;
  fs::path cert;
  int port = 0;
  int pid = -1;
  int stdin_fd = -1;
};

}  // namespace update_test
