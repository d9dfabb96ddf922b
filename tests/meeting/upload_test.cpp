// The upload thread against the real stand-in over HTTPS on loopback, on a
// simulated clock: the test and the upload thread both take part in its
// time (clock.h), so every 5-s, 60-s and 3,600-s rule runs without waiting
// and always the same way.
#include "meeting/upload.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "standin.h"

using namespace meeting;
using namespace platform;
namespace fs = std::filesystem;

namespace {

const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Piece k: "you" for odd k, "others" for even k, starting at 15 s * k.
Piece piece(int k, size_t bytes = 1000) {
  Piece p;
  p.wav.assign(bytes, static_cast<uint8_t>(k));
  p.wav[0] = 'R';
  p.label = k % 2 ? "you" : "others";
  p.start_ms = 15000ull * static_cast<uint64_t>(k);
  p.end_ms = p.start_ms + 15000;
  return p;
}

fs::path temp_dir() {
  std::string t = (fs::temp_directory_path() / "upload-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

int mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// One upload thread on a fresh stand-in script.
struct Upload {
  FakeClock fake;
  Clock clock = fake.clock();
  Instant t0 = clock.now();
  Participation me = participate(clock);
  PieceSender pieces{nullptr};
  std::shared_ptr<std::atomic<bool>> offline = std::make_shared<std::atomic<bool>>(false);
  fs::path root = temp_dir();
  fs::path spool = root / "spool";
  std::thread thread;

  explicit Upload(const Json& answers, size_t bound = MEMORY_BOUND, bool offline_at_start = false) {
    standin::reset();
    standin::script(answers);
    *offline = offline_at_start;
    auto [tx, rx] = channel<std::optional<Piece>>();
    pieces = std::move(tx);
    Sender2 sender{standin::service().origin, "tok/1", ID, standin::trusting_client()};
    thread = start_thread(
        clock, [sender, rx = std::move(rx), flag = offline, c = clock, dir = spool,
                bound]() mutable { sending_bounded(sender, std::move(rx), flag, c, dir, bound); });
  }
  ~Upload() {
    pieces = PieceSender(nullptr);
    if (thread.joinable()) finish();
    fs::remove_all(root);
  }

  void send(int k, size_t bytes = 1000) { ASSERT_TRUE(pieces.send(piece(k, bytes))); }
  // Returns once the upload thread waits again (it has finished its pass).
  void settle() { clock.sleep(1ms); }
  void pass_time(Duration d) {
    clock.sleep(d);
    settle();
  }
  void finish() {
    idle(clock, [&] { thread.join(); });
  }
  Duration elapsed() const { return fake.now() - t0; }

  // What reached the stand-in, as "track@startMs" in order.
  static std::vector<std::string> posted() {
    std::vector<std::string> out;
    for (const Json& r : standin::received()) {
      out.push_back(r.value("track", std::string("?")) + "@" +
                    std::to_string(r.value("startMs", uint64_t{0})));
    }
    return out;
  }
};

std::string at(int k) {
  return piece(k).label + "@" + std::to_string(piece(k).start_ms);
}

std::vector<std::string> repeat(const std::string& s, size_t n) {
  return std::vector<std::string>(n, s);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Each answer to a piece's first post: given up, retried at the next cycle
// (5 s later) with the offline flag set, or done. The flag starts true so
// that "unchanged" and "cleared" differ.
TEST(UploadQueue, each_answer_gives_up_retries_or_succeeds) {
  struct Case {
    Json answer;
    bool retried;
    bool offline_after;
  };
  const std::vector<Case> cases = {
      {200, false, false},
      {204, false, false},
      {Json{{"status", 200}, {"delayMs", 400}}, false, false},
      {400, false, true},
      {401, false, true},
      {403, false, true},
      {404, false, true},
      {409, false, true},
      {413, false, true},
      {429, true, true},
      {500, true, true},
      {503, true, true},
      {302, true, true},
      {"drop", true, true},
  };
  for (const Case& c : cases) {
    Upload u(Json::array({c.answer}), MEMORY_BOUND, true);
    u.send(1);
    u.settle();
    EXPECT_EQ(u.posted().size(), 1u) << c.answer;
    EXPECT_EQ(*u.offline, c.offline_after) << c.answer;
    u.pass_time(4900ms);
    EXPECT_EQ(u.posted().size(), 1u) << c.answer << ": nothing before the 5 s are up";
    u.pass_time(100ms);
    EXPECT_EQ(u.posted().size(), c.retried ? 2u : 1u) << c.answer;
    if (c.retried) {
      EXPECT_FALSE(*u.offline) << c.answer << ": a success clears the flag";
    }
  }
}

TEST(UploadQueue, a_new_piece_starts_a_cycle_and_a_given_up_piece_lets_the_next_go_at_once) {
  Upload u(Json::array({500, 401, 200}));
  u.send(1);
  u.settle();
  EXPECT_TRUE(*u.offline);
  u.send(2);
  u.settle();
  EXPECT_EQ(u.posted(), (std::vector<std::string>{at(1), at(1), at(2)}));
  EXPECT_FALSE(*u.offline);
  EXPECT_LT(u.elapsed(), 1s);
}

TEST(UploadQueue, the_twentieth_failure_drops_the_piece_and_holds_the_next_to_the_next_cycle) {
  Upload u(Json(std::vector<Json>(21, 500)));
  u.send(1);
  u.settle();
  u.send(2);  // a cycle: the second try
  u.settle();
  for (int i = 0; i < 18; ++i) u.pass_time(5s);
  EXPECT_EQ(u.posted(), repeat(at(1), 20));
  u.pass_time(5s);  // piece 2's own first try fails (the 21st answer)
  u.pass_time(5s);
  EXPECT_EQ(u.posted(), repeat(at(1), 20) + repeat(at(2), 2));
  EXPECT_FALSE(*u.offline);
}

TEST(UploadQueue, the_end_marker_with_nothing_queued_ends_the_thread_at_once) {
  Upload u(Json::array());
  ASSERT_TRUE(u.pieces.send(std::nullopt));
  u.finish();
  EXPECT_TRUE(u.posted().empty());
  EXPECT_LT(u.elapsed(), 1ms);
}

TEST(UploadQueue, after_the_end_pieces_drain_every_5_s_for_60_s_then_are_discarded) {
  // The end marker, and a channel closed without one, end the same way; the
  // closed channel must not make the drain post without pause.
  for (bool marker : {true, false}) {
    Upload u(Json(std::vector<Json>(40, 503)));
    u.send(1);
    u.send(2);
    u.settle();
    if (marker) {
      ASSERT_TRUE(u.pieces.send(std::nullopt));
    } else {
      u.pieces = PieceSender(nullptr);
    }
    u.finish();
    // Piece 1 at both arrivals, at the closing time, and at 13 cycles 5 s
    // apart: the one 65 s after the closing time is the first more than 60 s
    // after it. Piece 2 never gets its turn.
    EXPECT_EQ(u.posted(), repeat(at(1), 16)) << marker;
    EXPECT_GE(u.elapsed(), 65s) << marker;
    EXPECT_LT(u.elapsed(), 66s) << marker;
  }
}

TEST(UploadQueue, a_drain_that_empties_the_queue_ends_the_thread) {
  // Each arrival and the end marker start a cycle: three failures, then the
  // first drain cycle, 5 s after the closing time, sends both.
  Upload u(Json::array({500, 500, 500}));
  u.send(1);
  u.send(2);
  u.settle();
  ASSERT_TRUE(u.pieces.send(std::nullopt));
  u.finish();
  const auto posted = u.posted();
  ASSERT_GE(posted.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(posted.end() - 2, posted.end()),
            (std::vector<std::string>{at(1), at(2)}));
  EXPECT_GE(u.elapsed(), 5s);
  EXPECT_LT(u.elapsed(), 6s);
}

TEST(UploadQueue, a_post_carries_the_exact_action_and_headers) {
  struct Case {
    std::string token;
    std::string authorization;  // as the server reads it (trailing blanks trimmed)
  };
  for (const Case& c : std::vector<Case>{{"tok/1", "Bearer tok/1"}, {"", "Bearer"}}) {
    standin::reset();
    Sender2 sender{standin::service().origin, c.token, ID, standin::trusting_client()};
    const Piece p = piece(3, 5);
    EXPECT_EQ(sender.post(audio_action(ID, p)), (std::pair<bool, uint16_t>{false, 200}));
    EXPECT_EQ(sender.post(end_action(ID)), (std::pair<bool, uint16_t>{false, 200}));
    const Json received = standin::received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(standin::body(0),
              "{\"action\":\"audio\",\"data\":\"UgMDAwM=\",\"endMs\":60000,"
              "\"format\":\"wav\",\"id\":\"" +
                  ID + "\",\"startMs\":45000,\"track\":\"you\"}");
    EXPECT_EQ(standin::body(1), "{\"action\":\"end\",\"id\":\"" + ID + "\"}");
    for (const Json& r : received) {
      std::map<std::string, std::string> headers;
      const Json& raw = r["rawHeaders"];
      for (size_t i = 0; i + 1 < raw.size(); i += 2) headers[raw[i]] = raw[i + 1];
      EXPECT_EQ(headers["Authorization"], c.authorization);
      EXPECT_EQ(headers["Content-Type"], "application/json");
    }
  }
}

TEST(UploadQueue, a_post_fails_with_status_0_without_a_connection_or_trust) {
  standin::reset();
  // Without the stand-in's certificate (a plain build trusts none extra).
  auto untrusting = Sender2::create(standin::service().origin, "t", ID);
  EXPECT_EQ(untrusting.post(end_action(ID)), (std::pair<bool, uint16_t>{true, 0}));
  Sender2 nowhere{"https://localhost:1", "t", ID, standin::trusting_client()};
  EXPECT_EQ(nowhere.post(end_action(ID)), (std::pair<bool, uint16_t>{true, 0}));
  EXPECT_TRUE(standin::received().empty());
}

// Past the memory bound pieces wait on disk, privately and in order, come
// back byte for byte in order, and leave nothing behind.
TEST(UploadQueue, pieces_past_the_bound_are_spooled_in_order_and_leave_nothing_on_disk) {
  constexpr size_t PIECE = 480044;
  Upload u(Json(std::vector<Json>(8, 503)), 1000000);
  for (int k = 1; k <= 8; ++k) {
    u.send(k, PIECE);
    u.settle();
  }
  EXPECT_EQ(u.posted(), repeat(at(1), 8));
  // Pieces 1 and 2 fit in memory; 3 to 8 wait in the spool.
  EXPECT_EQ(mode(u.spool), 0700);
  std::vector<fs::path> dirs(fs::directory_iterator(u.spool), fs::directory_iterator{});
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(mode(dirs[0]), 0700);
  std::vector<fs::path> files(fs::directory_iterator(dirs[0]), fs::directory_iterator{});
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 6u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(mode(files[i]), 0600);
    EXPECT_EQ(fs::file_size(files[i]), PIECE);
    std::ifstream in(files[i], std::ios::binary);
    EXPECT_EQ(in.get(), 'R');
    EXPECT_EQ(in.get(), static_cast<int>(i + 3)) << files[i];
  }

  u.pass_time(5s);  // the service is back: one pass sends all eight
  std::vector<std::string> in_order;
  for (int k = 1; k <= 8; ++k) in_order.push_back(at(k));
  EXPECT_EQ(u.posted(), repeat(at(1), 8) + in_order);
  EXPECT_EQ(standin::body(8 + 4), action_text(audio_action(ID, piece(5, PIECE))));
  EXPECT_TRUE(fs::is_empty(dirs[0]));

  ASSERT_TRUE(u.pieces.send(std::nullopt));
  u.finish();
  EXPECT_TRUE(fs::is_empty(u.spool));
}

TEST(UploadQueue, discarded_pieces_leave_nothing_on_disk) {
  Upload u(Json(std::vector<Json>(40, 500)), 1000);
  for (int k = 1; k <= 3; ++k) u.send(k, 800);
  u.settle();
  ASSERT_TRUE(fs::exists(u.spool));
  EXPECT_FALSE(fs::is_empty(u.spool));
  ASSERT_TRUE(u.pieces.send(std::nullopt));
  u.finish();
  EXPECT_TRUE(fs::is_empty(u.spool));
}

TEST(UploadQueue, a_stale_spool_is_removed_at_start) {
  const fs::path root = temp_dir();
  const fs::path spool = root / "spool";
  fs::create_directories(spool / "meeting-abc123");
  std::ofstream(spool / "meeting-abc123" / "0000000001.wav") << "RIFF";
  clear_spool(spool);
  EXPECT_FALSE(fs::exists(spool));
  clear_spool(spool);  // nothing there: nothing to do
  fs::remove_all(root);
}
