#include "meeting/upload.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include "platform/log.h"
#include "platform/result.h"

namespace meeting {

using platform::Json;

// The actions' wire format.

std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const uint8_t* in = bytes.data();
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = ALPHABET[v >> 18];
    o[1] = ALPHABET[(v >> 12) & 63];
    o[2] = ALPHABET[(v >> 6) & 63];
    o[3] = ALPHABET[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = ALPHABET[v >> 18];
    o[1] = ALPHABET[(v >> 12) & 63];
    if (rest == 2) o[2] = ALPHABET[(v >> 6) & 63];
  }
  return out;
}

Json audio_action(const std::string& id, const Piece& piece) {
  // A std::map keeps the members in byte order of their keys.
  Json action = Json::object();
  action["action"] = "audio";
  action["data"] = base64(piece.wav);  // afresh for every attempt
  action["endMs"] = piece.end_ms;
  action["format"] = "wav";
  action["id"] = id;
  action["startMs"] = piece.start_ms;
  action["track"] = piece.label;
  return action;
}

Json end_action(const std::string& id) {
  return Json{{"action", "end"}, {"id", id}};
}

namespace {

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// The first byte at or after `p` that needs an escape, or `end`. Eight bytes
// at a time: a piece's base64 text (640 kB) needs none, and the body must
// cost little more than its base64 encoding.
const char* skip_plain(const char* p, const char* end) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  auto has_zero_byte = [](uint64_t v) { return (v - ONES) & ~v & HIGHS; };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t below_space = (w - ONES * 0x20) & ~w & HIGHS;  // a byte < 0x20
    if (below_space | has_zero_byte(w ^ (ONES * '"')) | has_zero_byte(w ^ (ONES * '\\'))) break;
    p += 8;
  }
  while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// JSON string escapes (RFC 8259, section 7) for the quotation mark, the
// backslash and control characters only; everything else, "/" and bytes
// beyond ASCII included, is copied as it is.
void write_string(std::string& out, const std::string& text) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    p = skip_plain(p, end);
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char HEX[] = "0123456789abcdef";
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: {
      std::array<char, 24> digits{};
      auto [end, ec] =
          value.is_number_unsigned()
              ? std::to_chars(digits.data(), digits.data() + digits.size(), value.get<uint64_t>())
              : std::to_chars(digits.data(), digits.data() + digits.size(), value.get<int64_t>());
      out.append(digits.data(), end);
      return;
    }
    default:
      // Booleans, null and floats (widened; not finite: null), as the
      // program's other JSON.
      out += platform::write_json(value);
      return;
  }
}

}  // namespace

std::string action_text(const Json& action) {
  std::string out;
  if (action.is_object()) {
    if (auto data = action.find("data"); data != action.end() && data->is_string()) {
      out.reserve(data->get_ref<const std::string&>().size() + 256);
    }
  }
  write_value(out, action);
  return out;
}

// Sender2.

Sender2 Sender2::create(std::string origin, std::string token, std::string id) {
  const std::string host = platform::http::host_of(origin);
  auto client =
      platform::http::make_client({host, std::string(config::builtin_texts().trusted_certificate)});
  return Sender2{std::move(origin), std::move(token), std::move(id), std::move(client)};
}

std::pair<bool, uint16_t> Sender2::post(const Json& action) const {
  if (!client) return {true, 0};
  platform::http::Request request;
  request.method = "POST";
  request.url = origin + "/api/meetings";
  request.headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  request.body = action_text(action);
  request.timeout = POST_TIMEOUT;
  request.keep_body = false;  // only the status counts
  auto response = platform::http::send(*client, request);
  if (!response) return {true, 0};
  const uint16_t status = response->status;
  return {status < 200 || status > 299, status};
}

// The spool.

std::filesystem::path spool_dir(const config::BuiltinConfig& config) {
  return std::filesystem::path(g_get_user_cache_dir()) / config.identifier / "meeting-spool";
}

void clear_spool(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) platform::log_line("meeting", "could not remove the old upload spool: " + ec.message());
}

namespace {

// One recording's spool: a folder of its own inside the spool directory,
// made at the first piece that does not fit in memory and removed with
// everything in it when the upload thread ends.
class Spool {
 public:
  explicit Spool(std::filesystem::path root) : root_(std::move(root)) {}
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the piece's bytes to a new 0600 file; its path, or an error.
  platform::Result<std::filesystem::path> put(const std::vector<uint8_t>& wav) {
    if (auto made = make_dir(); !made) return made.error();
    char name[32];
    std::snprintf(name, sizeof name, "%010llu.wav", static_cast<unsigned long long>(next_++));
    std::filesystem::path file = dir_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) return platform::error("cannot create a spool file");
    size_t done = 0;
    while (done < wav.size()) {
      const ssize_t n = ::write(fd, wav.data() + done, wav.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (done != wav.size() || !closed) {
      remove(file);
      return platform::error("cannot write a spool file");
    }
    return file;
  }

  platform::Result<std::vector<uint8_t>> read(const std::filesystem::path& file) const {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return platform::error("cannot open a spool file");
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        ::close(fd);
        return platform::error("cannot read a spool file");
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return bytes;
  }

  static void remove(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }

 private:
  platform::Status make_dir() {
    if (!dir_.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    // The spool directory is ours alone, whoever made it and however.
    if (::chmod(root_.c_str(), S_IRWXU) != 0)
      return platform::error("cannot make the spool private");
    std::string tmpl = (root_ / "meeting-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return platform::error("cannot make a spool folder");  // 0700
    dir_ = tmpl;
    return {};
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  uint64_t next_ = 0;
};

// A queued piece: its bytes in memory, or in a spool file.
struct Waiting {
  Piece piece;  // `wav` empty while spooled
  std::optional<std::filesystem::path> file;
  size_t bytes = 0;  // in memory
};

bool gives_up_at_once(uint16_t status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
    case 413:
      return true;
    default:
      return false;
  }
}

struct Queue {
  std::deque<Waiting> items;
  size_t in_memory = 0;
  size_t bound;
  Spool spool;

  Queue(size_t b, std::filesystem::path root) : bound(b), spool(std::move(root)) {}

  void push(Piece piece) {
    const size_t size = piece.wav.size();
    if (in_memory + size > bound) {
      if (auto file = spool.put(piece.wav)) {
        piece.wav = {};
        piece.wav.shrink_to_fit();
        items.push_back(Waiting{std::move(piece), *file, 0});
        return;
      } else {
        // Keep it in memory beyond the bound rather than lose it.
        platform::log_line("meeting", "upload spool: " + file.error().message);
      }
    }
    in_memory += size;
    items.push_back(Waiting{std::move(piece), std::nullopt, size});
  }

  void pop_front() {
    Waiting& front = items.front();
    if (front.file) Spool::remove(*front.file);
    in_memory -= front.bytes;
    items.pop_front();
  }

  void discard_all() {
    while (!items.empty()) pop_front();
  }
};

// One pass of a cycle: posts the front piece until the queue is
// empty or a retryable failure ends the pass.
void pass(const Sender2& sender, Queue& queue, std::atomic<bool>& offline) {
  while (!queue.items.empty()) {
    Waiting& front = queue.items.front();
    Json action;
    if (front.file) {
      auto wav = queue.spool.read(*front.file);
      if (!wav) {
        platform::log_line("meeting", "upload spool: " + wav.error().message + "; piece dropped");
        queue.pop_front();
        continue;
      }
      Piece loaded = front.piece;
      loaded.wav = std::move(*wav);
      action = audio_action(sender.id, loaded);
    } else {
      action = audio_action(sender.id, front.piece);
    }
    const auto [failed, status] = sender.post(action);
    if (!failed) {
      queue.pop_front();
      offline = false;
      continue;
    }
    if (gives_up_at_once(status)) {
      queue.pop_front();
      continue;
    }
    offline = true;
    if (++front.piece.tries >= MAX_TRIES) queue.pop_front();
    return;
  }
}

}  // namespace

void sending_bounded(Sender2 sender, PieceReceiver pieces,
                     std::shared_ptr<std::atomic<bool>> offline, const platform::Clock& clock,
                     const std::filesystem::path& spool, size_t memory_bound) {
  Queue queue(memory_bound, spool);
  std::optional<platform::Instant> closing;
  bool disconnected = false;
  for (;;) {
    // 1. Receive, 5 s with pieces waiting and 3,600 s without.
    const platform::Duration wait = queue.items.empty() ? IDLE_WAIT : RETRY_WAIT;
    if (disconnected) {
      // A closed channel answers at once: wait the cycle's time here, or the
      // drain would post again and again without a pause.
      clock.sleep(wait);
    } else {
      auto got = pieces.recv_timeout(wait, clock);
      if (got.status == platform::RecvStatus::value && *got.value) {
        queue.push(std::move(**got.value));
      } else if (got.status != platform::RecvStatus::timeout) {
        // The end marker, or the channel closed without one.
        disconnected = got.status == platform::RecvStatus::disconnected;
        if (!closing) closing = clock.now();
      }
    }
    // 2. One pass.
    if (!queue.items.empty()) pass(sender, queue, *offline);
    // 3./4. The drain after the closing time.
    if (!closing) continue;
    if (queue.items.empty()) return;
    if (clock.now() - *closing > DRAIN_LIMIT) {
      queue.discard_all();
      return;
    }
  }
}

void sending(Sender2 sender, PieceReceiver pieces, std::shared_ptr<std::atomic<bool>> offline,
             const platform::Clock& clock, const std::filesystem::path& spool) {
  sending_bounded(std::move(sender), std::move(pieces), std::move(offline), clock, spool,
                  MEMORY_BOUND);
}

}  // namespace meeting
