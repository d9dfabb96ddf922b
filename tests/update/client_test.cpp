#include <gtest/gtest.h>

#include "main/update.h"
#include "platform/fake/fake_shell.h"
#include "platform/update.h"
#include "tools.h"

using namespace platform;
using namespace update_test;

namespace {

// A release folder served by the stand-in's update routes, an installed
// 0.1.32 and a client for both.
// The trusted comment a release of 1.4.0 for this platform is signed with.
const std::string RELEASE_COMMENT = "zarvo-email 1.4.0 linux-x86_64";

struct Release : ::testing::Test {
  TempDir tmp;
  fs::path serve = tmp.path / "serve";
  fs::path app = tmp.path / "lib" / "zarvo-email";
  KeyPair key = make_key(tmp.path);
  std::string archive = good_archive("1.4.0") + std::string();
  std::string signature;  // the .minisig text
  std::unique_ptr<UpdateServer> server;

  void SetUp() override {
    fs::create_directories(serve);
    fs::create_directories(app);
    write_file(app / "zarvo-email", "#!/bin/sh\necho 0.1.32\n");
    fs::permissions(app / "zarvo-email", fs::perms::owner_all);
    write_file(serve / "zarvo-email.tar.gz", archive);
    signature = sign(key, serve / "zarvo-email.tar.gz", false, RELEASE_COMMENT);
    server = std::make_unique<UpdateServer>(serve);
  }
  UpdateSettings settings() const {
    UpdateSettings s;
    s.endpoint = server->url("/desktop/latest.json");
    s.public_key = key.public_text();
    s.current = config::SemVer::parse("0.1.32").value();
    s.install_dir = app;
    s.trust = {"localhost", server->cert};
    return s;
  }
  Update update(const std::string& mode = "files", const std::string& sig = "") const {
    return Update{"1.4.0", "", "", server->url("/desktop/" + mode + "/zarvo-email.tar.gz"),
                  base64(sig.empty() ? signature : sig)};
  }
  void publish(const std::string& version, const std::string& mode = "files",
               const std::string& sig = "") {
    write_file(serve / "latest.json",
               R"({"version":")" + version +
                   R"(","notes":"","pub_date":"","platforms":{"linux-x86_64":{"url":")" +
                   server->url("/desktop/" + mode + "/zarvo-email.tar.gz") + R"(","signature":")" +
                   base64(sig.empty() ? signature : sig) + R"("}}})");
  }
};

struct Seen {
  uint64_t bytes = 0;
  int chunks = 0;
  std::optional<uint64_t> total;
  bool finished = false;
};

Result<Bytes> fetch(const UpdateClient& client, const Update& update, Seen& seen) {
  return client.download(
      update,
      [&](uint64_t n, std::optional<uint64_t> total) {
        seen.bytes += n;
        ++seen.chunks;
        seen.total = total;
      },
      [&] { seen.finished = true; });
}

}  // namespace

TEST_F(Release, checks_downloads_verifies_and_installs_a_newer_version) {
  auto client = make_update_client(settings());
  publish("1.4.0");
  auto found = client.check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.4.0");
  Seen seen;
  auto bytes = fetch(client, **found, seen);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), archive);
  EXPECT_EQ(seen.bytes, archive.size());
  EXPECT_EQ(seen.total, archive.size());
  EXPECT_TRUE(seen.finished);
  ASSERT_TRUE(client.install(**found, std::move(*bytes)));
  EXPECT_EQ(read_file(app / "resources" / "version.txt"), "1.4.0");

  publish("0.1.32");
  EXPECT_FALSE(*client.check());
  fs::remove(serve / "latest.json");
  EXPECT_FALSE(client.check());  // 404
}

TEST_F(Release, a_body_without_a_length_comes_without_a_total) {
  Seen seen;
  auto bytes = fetch(make_update_client(settings()), update("chunked"), seen);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(seen.bytes, archive.size());
  EXPECT_GT(seen.chunks, 0);
  EXPECT_FALSE(seen.total);
}

TEST_F(Release, refuses_failed_broken_or_badly_signed_downloads) {
  auto other = make_key(tmp.path, "other");
  std::string by_other = sign(other, serve / "zarvo-email.tar.gz");
  std::string legacy = sign(key, serve / "zarvo-email.tar.gz", true);
  std::string forged = signature;
  forged.replace(forged.find("1.4.0 linux"), 11, "1.4.1 linux");
  // A tampered copy of the archive, served under its own name with the
  // original's signature.
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 0x20;
  write_file(serve / "tampered.tar.gz", tampered);

  struct Case {
    const char* name;
    Update update;
    const char* why;
  };
  Update tampered_update = update();
  tampered_update.url = server->url("/desktop/files/tampered.tar.gz");
  const Case cases[] = {
      {"a server 500", update("fail"), "answered 500"},
      {"a connection dropped mid-stream", update("drop"), "remaining to read"},
      {"a tampered archive", tampered_update, "does not match the file"},
      {"another key", update("files", by_other), "another key"},
      {"a legacy signature", update("files", legacy), "legacy"},
      {"a forged trusted comment", update("files", forged), "trusted comment"},
      {"a truncated signature file", update("files", signature.substr(0, signature.size() - 30)),
       "malformed"},
      {"an archive that is missing",
       Update{"1.4.0", "", "", server->url("/desktop/files/none.tar.gz"), base64(signature)},
       "answered 404"},
  };
  auto client = make_update_client(settings());
  for (const auto& c : cases) {
    Seen seen;
    auto got = fetch(client, c.update, seen);
    EXPECT_FALSE(got) << c.name;
    if (!got) {
      EXPECT_NE(got.error().message.find(c.why), std::string::npos)
          << c.name << ": " << got.error().message;
    }
  }
  // Each case differs from a good download in one thing only.
  Seen seen;
  EXPECT_TRUE(fetch(client, update(), seen));
}

// HTTP ends a body at its Content-Length: what a server sends beyond it is
// not part of the archive, which then fails its signature check.
TEST_F(Release, a_content_length_shorter_than_the_body_cuts_the_archive) {
  struct Case {
    const char* mode;
    uint64_t total;
  };
  const Case cases[] = {{"short", archive.size() / 2}, {"zero", 0}};
  for (const auto& c : cases) {
    Seen seen;
    auto got = fetch(make_update_client(settings()), update(c.mode), seen);
    ASSERT_FALSE(got) << c.mode;
    EXPECT_NE(got.error().message.find("does not match the file"), std::string::npos)
        << c.mode << ": " << got.error().message;
    EXPECT_EQ(seen.bytes, c.total) << c.mode;
    if (seen.chunks > 0) {
      EXPECT_EQ(seen.total, c.total) << c.mode;
    }
  }
}

// The transfer's speed floor is libcurl's own timer, which no test clock
// reaches: the floor is shortened to one second instead of waiting a minute.
TEST_F(Release, a_stalled_transfer_is_abandoned) {
  auto s = settings();
  s.limits.low_speed_time = std::chrono::seconds(1);
  Seen seen;
  auto got = fetch(make_update_client(s), update("stall"), seen);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("too slow"), std::string::npos) << got.error().message;
  EXPECT_LT(seen.bytes, archive.size());
}

// A trickle just above the speed floor never trips it: the download's hour
// runs on the clock seam, moved on by an hour once the first bytes are in.
TEST_F(Release, a_download_still_running_after_an_hour_fails_like_a_broken_stream) {
  FakeClock time;
  auto s = settings();
  s.limits.clock = time.clock();
  // 16 KB at 64 bytes every 20 ms: five seconds of trickle.
  write_file(serve / "long.tar.gz", std::string(16384, 'l'));
  Update long_one = update();
  long_one.url = server->url("/desktop/trickle/long.tar.gz");
  bool moved = false;
  Seen seen;
  auto got = make_update_client(s).download(
      long_one,
      [&](uint64_t n, std::optional<uint64_t>) {
        // The first bytes come 59 minutes in; the hour is up at 512 bytes.
        if (seen.bytes == 0) time.advance(std::chrono::minutes(59));
        seen.bytes += n;
        if (seen.bytes >= 512 && !moved) {
          time.advance(std::chrono::minutes(1));
          moved = true;
        }
      },
      [&] { seen.finished = true; });
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("time limit"), std::string::npos) << got.error().message;
  EXPECT_GE(seen.bytes, 512u);  // 59 minutes were not yet too long
  EXPECT_LT(seen.bytes, 16384u);
  EXPECT_FALSE(seen.finished);
}

TEST_F(Release, a_body_over_the_limit_is_an_error) {
  auto s = settings();
  s.limits.max_body = archive.size() - 1;
  for (const char* mode : {"files", "chunked"}) {
    Seen seen;
    EXPECT_FALSE(fetch(make_update_client(s), update(mode), seen)) << mode;
  }
}

TEST_F(Release, only_https_is_fetched_and_only_the_trusted_certificate_for_its_host) {
  auto s = settings();
  s.endpoint = "http://localhost:" + std::to_string(server->port) + "/desktop/latest.json";
  publish("1.4.0");
  EXPECT_FALSE(make_update_client(s).check());
  // The stand-in's certificate is trusted for its host only.
  s = settings();
  s.trust.host = "example.org";
  EXPECT_FALSE(make_update_client(s).check());
}

// A signature vouches for one release: the trusted comment must name the
// manifest's version and this platform. A server without the key could
// otherwise offer an old signed archive, or one built for another platform,
// under any version it likes.
TEST_F(Release, a_signature_for_another_release_is_refused_and_nothing_is_installed) {
  auto installed = [&] { return read_file(app / "zarvo-email"); };
  const std::string before = installed();
  auto shell = fake::make_shell();
  auto ready = std::make_shared<app::Ready>();
  shell.manage(ready);
  auto main = fake::add_window(shell, "main");
  shell.manage(std::make_shared<UpdateClient>(make_update_client(settings())));
  fake::with_shell(shell, [](fake::ShellState& s) { s.alert_answer = ALERT_FIRST_BUTTON + 1; });

  const char* const comments[] = {
      "zarvo-email 0.9.0 linux-x86_64",   // an old release offered as 1.4.0
      "zarvo-email 1.4.0 linux-aarch64",  // another platform's build
      "zarvo-email 1.4.0 linux-x86_64 ",  // not exactly the form
      "zarvo-email 1.4.0",
      "timestamp:1 file:zarvo-email.tar.gz",  // minisign's own default
  };
  for (const char* comment : comments) {
    publish("1.4.0", "files", sign(key, serve / "zarvo-email.tar.gz", false, comment));
    fake::with_view(main.view(), [](fake::ViewState& v) { v.scripts.clear(); });
    fake::with_shell(shell, [](fake::ShellState& s) { s.alerts.clear(); });
    app::update(shell, true);
    fake::run_main_tasks(shell);
    auto scripts = fake::scripts(main.view());
    ASSERT_FALSE(scripts.empty()) << comment;
    EXPECT_EQ(scripts.back(), app::UPDATE_FAILED_SCRIPT) << comment;
    EXPECT_FALSE(ready->status.copy()) << comment;
    fake::with_shell(shell, [&](fake::ShellState& s) {
      ASSERT_FALSE(s.alerts.empty()) << comment;
      EXPECT_EQ(s.alerts.back().message, "The update didn't download. Try again in a moment.")
          << comment;
    });
    EXPECT_EQ(installed(), before) << comment;
    EXPECT_FALSE(fs::exists(app / "resources")) << comment;
    EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator()), 1)
        << comment;
  }
  // The same run with the release's own comment installs it.
  publish("1.4.0", "files", sign(key, serve / "zarvo-email.tar.gz", false, RELEASE_COMMENT));
  app::update(shell, false);
  EXPECT_EQ(ready->status.copy()->done, 1);
  EXPECT_EQ(read_file(app / "resources" / "version.txt"), "1.4.0");
}
