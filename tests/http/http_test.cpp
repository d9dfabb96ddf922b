#include "platform/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

http::Request post(std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = standin::service().origin + "/api/meetings";
  r.headers = {"Authorization: Bearer t/1", "Content-Type: application/json"};
  r.body = std::move(body);
  r.timeout = 20s;
  return r;
}

// The value of header `name` in a raw header list [name, value, ...].
std::vector<std::string> header(const Json& raw, const std::string& name) {
  std::vector<std::string> values;
  // The i + 1 bound skips a trailing name that has no value. Names are lowered before comparing,
  // while values are kept exactly as sent.
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string n = raw[i];
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) values.push_back(raw[i + 1]);
  }
  return values;
}

}  // namespace

// The body includes a control byte and a non-UTF-8 byte, and it must arrive unchanged.
// content-length must equal its byte count, and no Expect header may be sent.
TEST(Http, a_post_arrives_byte_for_byte_with_its_headers) {
  standin::reset();
  const std::string body = "{\"a\":\"x/y\",\"b\":[1,2]}\n\x01\xff";
  auto got = http::send(*standin::trusting_client(), post(body));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  auto received = standin::received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(standin::body(0), body);
  const Json& raw = received[0]["rawHeaders"];
  EXPECT_EQ(header(raw, "authorization"), std::vector<std::string>{"Bearer t/1"});
  EXPECT_EQ(header(raw, "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(header(raw, "content-length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_TRUE(header(raw, "expect").empty());
}

TEST(Http, every_status_is_an_answer_and_a_lost_answer_is_an_error) {
  struct Case {
    Json answer;
    std::optional<uint16_t> status;  // none: a transport error
  };
  const std::vector<Case> cases = {
      {200, 200},
      {401, 401},
      {413, 413},
      {429, 429},
      {500, 500},
      {503, 503},
      {Json{{"status", 201}, {"delayMs", 300}}, 201},
      {"drop", std::nullopt},
  };
  standin::reset();
  Json answers = Json::array();
  for (const Case& c : cases) answers.push_back(c.answer);
  standin::script(answers);
  auto client = standin::trusting_client();
  for (const Case& c : cases) {
    auto got = http::send(*client, post("{}"));
    if (c.status) {
      ASSERT_TRUE(got.ok()) << c.answer << ": " << got.error().message;
      EXPECT_EQ(got->status, *c.status) << c.answer;
    } else {
      EXPECT_FALSE(got.ok()) << c.answer;
    }
  }
  EXPECT_EQ(standin::received().size(), cases.size());
}

TEST(Http, an_answer_slower_than_the_time_out_is_an_error) {
  standin::reset();
  standin::script(Json::array({Json{{"status", 200}, {"delayMs", 3000}}}));
  auto request = post("{}");
  // The answer comes 3000 ms late against a 300 ms limit. Matching "imed out" accepts either
  // capitalisation of the first letter.
  request.timeout = 300ms;
  auto got = http::send(*standin::trusting_client(), request);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("imed out"), std::string::npos) << got.error().message;
}

// The extra certificate is trusted for the service's host only; without it
// the stand-in's self-made certificate fails verification.
TEST(Http, the_extra_certificate_counts_only_for_its_host) {
  struct Case {
    const char* behaviour;
    http::Trust trust;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"trusted for the host", {"localhost", standin::service().certificate}, true},
      {"no extra certificate", {"localhost", ""}, false},
      {"trusted for another host", {"zarvo.email", standin::service().certificate}, false},
      {"an unreadable certificate file", {"localhost", "/nonexistent/cert.pem"}, false},
  };
  standin::reset();
  for (const Case& c : cases) {
    // An unreadable certificate path shows up as a failed send, not as a thrown error.
    auto got = http::send(*http::make_client(c.trust), post("{}"));
    EXPECT_EQ(got.ok(), c.connects) << c.behaviour << (got.ok() ? "" : ": " + got.error().message);
  }
  EXPECT_EQ(standin::received().size(), 1u);
}

TEST(Http, requests_that_cannot_be_sent_safely_never_leave) {
  standin::reset();
  std::vector<http::Request> requests(4, post("{}"));
  requests[0].url = "file:///etc/passwd";
  requests[1].url = "not a url";
  requests[2].headers = {"Authorization: Bearer x\r\nX-Injected: 1"};
  requests[3].headers = {"Authorization: Bearer x\ny"};
  for (const http::Request& r : requests) {
    EXPECT_FALSE(http::send(*standin::trusting_client(), r).ok()) << r.url;
  }
  EXPECT_EQ(standin::received().size(), 0u);
}
