// The recording commands on the shell's double, with recording threads that
// the tests script: each reports what it is told to and then waits for its
// commands, as the real loop does.

#include "meeting/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_shell.h"

using namespace meeting;
using namespace platform;

namespace {

const std::string ID_A = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
const std::string ID_B = "ffffffff-ffff-ffff-ffff-ffffffffffff";

// What the scripted recording threads saw, and the answers they give.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  // "start <id> <token>", "keep <id>", "end <id> stop|closed", and what
  // the test adds
  std::vector<std::string> log;
  StartResult report;         // sent on the start channel
  bool hold_reports = false;  // wait for `released`, or the id's release, before reporting
  bool released = false;
  std::set<std::string> released_ids;
  bool report_at_all = true;
  bool hold_drain = false;     // after a stop, wait for `released` before ending
  std::vector<Instant> stops;  // each stop's moment, as it came

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
    changed.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return log;
  }
  void wait_for(size_t lines, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return log.size() >= lines; });
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex);
    if (id.empty())
      released = true;
    else
      released_ids.insert(id);
    changed.notify_all();
  }

  RecordingBody body() {
    return [this](StartBundle b) {
      note("start " + b.id + " " + b.token);
      StartResult result;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock,
                     [&] { return !hold_reports || released || released_ids.count(b.id) > 0; });
        result = report;
      }
      if (!report_at_all) return;
      (void)b.started.send(result);
      if (!result) return;
      for (;;) {
        auto got = b.commands.recv();
        if (!got.ok()) return note("end " + b.id + " closed");
        if (got.value->what == Cmd::Stop) {
          std::unique_lock lock(mutex);
          stops.push_back(got.value->at);
          changed.wait(lock, [&] { return !hold_drain || released; });
          lock.unlock();
          return note("end " + b.id + " stop");
        }
        note("keep " + b.id);
      }
    };
  }
};

struct Commands : ::testing::Test {
  Script script;
  ShellHandle shell = fake::make_shell();
  PageWindow main = fake::add_window(shell, "main");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  Commands() {
    recorder->body = script.body();
    shell.manage(recorder);
    signed_in("tok%20en");
  }
  ~Commands() override {
    // Let scripted threads that still wait end before the script goes.
    script.release("");
    (void)meeting_stop(shell);
  }
  void signed_in(std::string token) {
    fake::with_view(main.view(), [&](fake::ViewState& v) {
      v.cookies = token.empty() ? std::vector<Cookie>{}
                                : std::vector<Cookie>{{"__Secure-session_token", token}};
    });
  }
  std::string start(const std::string& id) {
    auto s = meeting_start(shell, main.view(), id);
    return s ? "ok" : s.error().message;
  }
  std::optional<std::string> live_id() {
    return recorder->live.with(
        [](std::optional<Live>& l) { return l ? std::optional(l->id) : std::nullopt; });
  }
};

}  // namespace

TEST_F(Commands, ids_are_36_bytes_of_hex_digits_and_hyphens) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(36, '-'), true},
      {ID_A, true},
      {"ABCDEF01-2345-6789-abcd-ef0123456789", true},
      {ID_A.substr(1), false},
      {ID_A + "0", false},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g", false},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c\xc3\xa9", false},  // 36 bytes, 35 characters
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_id(c.id), c.valid) << c.id;
}

TEST_F(Commands, a_bad_id_answers_not_a_meeting_and_touches_nothing) {
  ASSERT_EQ(start(ID_A), "ok");
  for (std::string id :
       {ID_A.substr(1), ID_A + "0", std::string("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c\xc3\xa9")}) {
    EXPECT_EQ(start(id), "Not a meeting.");
  }
  EXPECT_EQ(live_id(), ID_A);
  EXPECT_EQ(script.seen(), std::vector<std::string>{"start " + ID_A + " tok en"});
}

TEST_F(Commands, start_records_with_the_decoded_session_token_and_stop_joins) {
  EXPECT_FALSE(recorder->recording());
  ASSERT_EQ(start(std::string(36, '-')), "ok");
  EXPECT_TRUE(recorder->recording());
  EXPECT_TRUE(meeting_keep(shell));
  ASSERT_TRUE(meeting_stop(shell));
  // The stop came back only after the thread had ended.
  EXPECT_EQ(script.seen(), (std::vector<std::string>{"start " + std::string(36, '-') + " tok en",
                                                     "keep " + std::string(36, '-'),
                                                     "end " + std::string(36, '-') + " stop"}));
  EXPECT_FALSE(recorder->recording());
}

TEST_F(Commands, the_same_id_again_leaves_the_recording_alone) {
  ASSERT_EQ(start(ID_A), "ok");
  ASSERT_EQ(start(ID_A), "ok");
  EXPECT_EQ(script.seen().size(), 1u);
  EXPECT_EQ(live_id(), ID_A);
}

TEST_F(Commands, another_id_stops_the_live_recording_first) {
  // Ids are compared byte for byte: the same digits in another case are
  // another meeting.
  const std::pair<std::string, std::string> cases[] = {
      {ID_A, ID_B},
      {"abcdef01-2345-6789-abcd-ef0123456789", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
      {"abcdef01-2345-6789-abcd-ef0123456789", "Abcdef01-2345-6789-abcd-ef0123456789"},
  };
  for (const auto& [old_id, new_id] : cases) {
    ASSERT_EQ(start(old_id), "ok");
    ASSERT_EQ(start(new_id), "ok");
    EXPECT_EQ(script.seen(),
              (std::vector<std::string>{"start " + old_id + " tok en", "end " + old_id + " stop",
                                        "start " + new_id + " tok en"}));
    EXPECT_EQ(live_id(), new_id);
    ASSERT_TRUE(meeting_stop(shell));
    std::lock_guard lock(script.mutex);
    script.log.clear();
  }
}

TEST_F(Commands, another_id_without_a_session_stops_the_old_one_and_asks_to_sign_in) {
  ASSERT_EQ(start(ID_A), "ok");
  signed_in("");
  EXPECT_EQ(start(ID_B), "Sign in again, then try.");
  EXPECT_EQ(script.seen(),
            (std::vector<std::string>{"start " + ID_A + " tok en", "end " + ID_A + " stop"}));
  EXPECT_FALSE(recorder->recording());
}

TEST_F(Commands, a_microphone_error_comes_back_at_once_unchanged) {
  script.report = error("No microphone was found.");
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(start(ID_A), "No microphone was found.");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, START_WAIT);
  EXPECT_FALSE(recorder->recording());
}

TEST_F(Commands, stop_and_keep_with_nothing_live_answer_nothing) {
  EXPECT_TRUE(meeting_stop(shell));
  EXPECT_TRUE(meeting_keep(shell));
  EXPECT_TRUE(script.seen().empty());
}

TEST_F(Commands, stopping_a_recording_whose_thread_already_ended_returns) {
  auto [tx, rx] = channel<Command>();
  // The thread has ended (its receiver with it), but its Live is still stored.
  std::thread ended([rx = std::move(rx)] {});
  while (tx.send(Command{Cmd::Keep, Instant{}})) std::this_thread::yield();
  recorder->live.with([&](std::optional<Live>& l) {
    l = Live{tx, ID_A, RecordingThread(std::move(ended))};
  });
  EXPECT_TRUE(meeting_stop(shell));
  EXPECT_FALSE(recorder->recording());
}

TEST_F(Commands, overlapping_starts_keep_the_one_that_finished_waiting_last) {
  // Whichever started first: the one whose wait ends last stores its
  // recording over the other's, whose channel closes so that it ends.
  const std::pair<std::string, std::string> orders[] = {{ID_B, ID_A}, {ID_A, ID_B}};
  for (const auto& [waits_less, waits_longer] : orders) {
    {
      std::lock_guard lock(script.mutex);
      script.hold_reports = true;
      script.released_ids.clear();
      script.log.clear();
    }
    auto first = std::async(std::launch::async, [&] { return start(ID_A); });
    script.wait_for(1);
    auto second = std::async(std::launch::async, [&] { return start(ID_B); });
    script.wait_for(2);
    // A stop while both wait finds nothing.
    EXPECT_TRUE(meeting_stop(shell));
    auto& sooner = waits_less == ID_A ? first : second;
    auto& later = waits_less == ID_A ? second : first;

    script.release(waits_less);
    EXPECT_EQ(sooner.get(), "ok");
    EXPECT_EQ(live_id(), waits_less);
    script.release(waits_longer);
    EXPECT_EQ(later.get(), "ok");
    EXPECT_EQ(live_id(), waits_longer);
    script.wait_for(3);
    EXPECT_EQ(script.seen().back(), "end " + waits_less + " closed");
    // The kept one is the live recording: a stop reaches it.
    ASSERT_TRUE(meeting_stop(shell));
    EXPECT_EQ(script.seen().back(), "end " + waits_longer + " stop");
  }
}

// Every way a recording is stopped stamps the stop on the clock the
// recording runs on, at the moment it is sent: the tracks end there.
TEST_F(Commands, every_stop_carries_the_moment_it_was_sent_on_the_recorders_clock) {
  FakeClock time;
  recorder->clock = time.clock();
  recorder->post_end = [](const std::string&, const std::string&) {};
  const struct {
    const char* how;
    std::function<void()> stop;
  } cases[] = {
      {"meeting_stop", [&] { ASSERT_TRUE(meeting_stop(shell)); }},
      {"another meeting", [&] { ASSERT_EQ(start(ID_B), "ok"); }},
      {"stop and quit", [&] { stop_and_end(shell); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(start(ID_A), "ok") << c.how;
    time.advance(7s);
    c.stop();
    (void)meeting_stop(shell);  // the other meeting's, when one started
    std::lock_guard lock(script.mutex);
    ASSERT_FALSE(script.stops.empty()) << c.how;
    EXPECT_EQ((script.stops.front() - time.now()).count(), 0) << c.how << ", in ns";
    script.stops.clear();
  }
}

TEST_F(Commands, stop_and_end_posts_end_only_after_the_recording_thread_ended) {
  recorder->post_end = [this](const std::string& token, const std::string& id) {
    script.note("post end " + id + " " + token);
  };
  script.hold_drain = true;
  ASSERT_EQ(start(ID_A), "ok");
  auto quitting = std::async(std::launch::async, [&] { stop_and_end(shell); });
  // The recording drains until released. A post that did not wait for the
  // thread would come meanwhile: give it the time it would need.
  script.wait_for(2, std::chrono::milliseconds(200));
  script.release("");
  quitting.get();
  EXPECT_EQ(script.seen(),
            (std::vector<std::string>{"start " + ID_A + " tok en", "end " + ID_A + " stop",
                                      "post end " + ID_A + " tok en"}));
  EXPECT_FALSE(recorder->recording());
  // With nothing live nothing is posted.
  stop_and_end(shell);
  EXPECT_EQ(script.seen().size(), 3u);
}

TEST_F(Commands, the_quit_thread_waits_for_a_drain_that_meeting_stop_began) {
  recorder->post_end = [this](const std::string&, const std::string& id) {
    script.note("post end " + id);
  };
  script.hold_drain = true;
  ASSERT_EQ(start(ID_A), "ok");
  auto stopping = std::async(std::launch::async, [&] { return meeting_stop(shell); });
  for (int i = 0; i < 1000 && recorder->recording(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(recorder->recording());  // taken out: its drain is under way

  // The quit finds nothing live; exiting now would cut the drain short.
  auto quitting = std::async(std::launch::async, [&] { quit_after_stop(shell); });
  EXPECT_EQ(quitting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  fake::with_shell(shell, [](fake::ShellState& s) { EXPECT_TRUE(s.exits.empty()); });

  script.release("");
  EXPECT_TRUE(stopping.get());
  quitting.get();
  fake::with_shell(shell, [](fake::ShellState& s) { EXPECT_EQ(s.exits, std::vector<int>{0}); });
  // The page stopped that meeting: its end is the page's to post.
  EXPECT_EQ(script.seen(),
            (std::vector<std::string>{"start " + ID_A + " tok en", "end " + ID_A + " stop"}));
}

TEST(WaitForMic, gives_up_after_20_s_or_when_the_thread_ends_without_a_report) {
  FakeClock time;
  {
    auto [tx, rx] = channel<StartResult>();
    Instant begun = time.now();
    EXPECT_EQ(wait_for_mic(std::move(rx), time.clock()).error().message,
              "The microphone didn't open.");
    EXPECT_EQ(time.now() - begun, START_WAIT);
  }
  {
    auto [tx, rx] = channel<StartResult>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(wait_for_mic(std::move(rx)).error().message, "The microphone didn't open.");
  }
  {
    auto [tx, rx] = channel<StartResult>();
    ASSERT_TRUE(tx.send(error("The microphone gives F64 sound, which isn't supported yet.")));
    EXPECT_EQ(wait_for_mic(std::move(rx), time.clock()).error().message,
              "The microphone gives F64 sound, which isn't supported yet.");
  }
}

TEST(MeetingAllowed, answers_whether_there_is_something_to_capture) {
  for (bool content : {true, false}) {
    fake::reset_audio();
    fake::with_audio([&](fake::AudioState& s) { s.system_content = content; });
    auto allowed = meeting_allowed();
    ASSERT_TRUE(allowed);
    EXPECT_EQ(*allowed, content);
  }
}
