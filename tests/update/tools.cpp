/*
 * Helpers for the update tests. They make temporary folders, run external commands, read and write
 * whole files, build tar.gz archives with libarchive, make minisign keys and signatures, and start
 * a node update server. make_key and sign drive the minisign tool through run, good_archive builds
 * on make_tar_gz, and UpdateServer spawns node itself and reads back the port it reports.
 */
#include "tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawnp so each child inherits the test's environment.
extern char** environ;

namespace update_test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zarvo-update-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX inside tmpl's buffer, so path gets the name of the folder
  // it created; a failure throws, so a TempDir always names an existing folder.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // Each filesystem call reports through ec, so the destructor never throws.
  std::error_code ec;
  // Folders the tests made read-only must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Symlinks are skipped so that no permissions change on targets outside the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

// Returns the child's exit code; it returns -1 when the spawn or the wait fails, or when the child
// did not exit normally. Only stdin and stdout are redirected, so stderr still reaches the test
// output.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin on /dev/null, a tool that asks for input reads end of file and does not block.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp searches PATH for args[0].
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string KeyPair::public_text() const {
  return read_file(public_file);
}

KeyPair make_key(const fs::path& dir, const std::string& name) {
  KeyPair key{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, so no prompt comes up; -f overwrites an existing key pair.
  if (run({"minisign", "-G", "-W", "-f", "-p", key.public_file, "-s", key.secret_file}) != 0)
    throw std::runtime_error("minisign -G failed");
  return key;
}

std::string sign(const KeyPair& key, const fs::path& file, bool legacy,
                 const std::string& trusted_comment) {
  // The signature goes beside the file with a .minisig suffix, and what minisign wrote there is
  // read back.
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", key.secret_file, "-m", file,
                                "-x",       sig,  "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(sig);
}

std::string base64(const std::string& bytes) {
  // The encoded length includes a terminating NUL, so the resize below drops it; three bytes need
  // 5 here and come out as 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  // trunc replaces any earlier content; empty bytes leave an empty file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace update_test

#include <archive.h>
#include <archive_entry.h>

namespace update_test {

// Writes gzip-compressed restricted pax into a string through the write callback, and returns the
// string once closing has flushed the rest. A hardlink entry is a regular file naming its target,
// written with no data.
std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        // Returning the full length tells libarchive the whole block was taken.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_uid(entry, e.uid);
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::chardev:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // The mode goes in as given, set-id and sticky bits included.
    archive_entry_set_perm(entry, e.mode);
    archive_write_header(a, entry);
    // Only files carry data, matching the size set for them above.
    if (e.kind == TarEntry::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// version.txt holds the version itself, which is what the install tests read back as the installed
// version.
std::string good_archive(const std::string& version) {
  return make_tar_gz({
      {"zarvo-email/", TarEntry::dir, "", 0755},
      {"zarvo-email/zarvo-email", TarEntry::file, "#!/bin/sh\necho " + version + "\n", 0755},
      {"zarvo-email/resources/", TarEntry::dir, "", 0755},
      {"zarvo-email/resources/version.txt", TarEntry::file, version, 0644},
  });
}

}  // namespace update_test

#include <signal.h>
#include <unistd.h>

namespace update_test {

// Starts the node script with the served folder and the certificate path. One pipe feeds the
// child's stdin and the other carries its stdout back; the constructor throws unless a port line
// arrives.
UpdateServer::UpdateServer(const fs::path& dir) : cert(dir / "standin-cert.pem") {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::string script = std::string(ZARVO_SERVICE_DIR) + "/update_server.mjs";
  std::vector<std::string> argv{"node", script, "--dir", dir.string(), "--cert-out", cert.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child closes its copies of the parent's ends, so its stdin sees end of file once the
  // parent closes stdin_fd.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t child;
  int rc = posix_spawnp(&child, "node", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent has already closed the child's ends, so a read on out[0] ends once node exits.
  if (rc != 0) throw std::runtime_error("node cannot start");
  pid = child;
  // Kept open for the server's lifetime; the destructor closes it.
  stdin_fd = in[1];
  // "port N\n"; the read ends when node exits without printing it.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("the update server did not start");
  // For "port 8443", substr(5) gives "8443"; std::stoi throws if no number follows.
  port = std::stoi(line.substr(5));
}

UpdateServer::~UpdateServer() {
  if (stdin_fd >= 0) ::close(stdin_fd);
  // Terminates the child and waits for it, so no process outlives the test.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string UpdateServer::url(const std::string& path) const {
  // path should begin with "/".
  return "https://localhost:" + std::to_string(port) + path;
}

}  // namespace update_test
