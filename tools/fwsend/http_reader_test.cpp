#include "http_reader.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source.h"
#include "test_image.h"

namespace fwsend {
namespace {

constexpr uint64_t kSize = wire::kFallbackPartitionSize;
constexpr size_t kAll = ~size_t{0};

// How the server answers one request.
struct Answer {
  int status;           // 200: the whole image; 206: from the byte asked for
  std::string etag;     // sent as ETag
  long long shift = 0;  // 206: Content-Range (and the body) start this many bytes off
  size_t send = kAll;   // body bytes sent before the connection is closed
};

// An HTTP server on 127.0.0.1 that serves `image`, answering request i with script[i] (the
// last answer again for later ones), one connection at a time, each closed after its answer.
// It records the Range header of every request.
class ScriptedServer {
 public:
  ScriptedServer(const std::vector<uint8_t>& image, std::vector<Answer> script)
      : image_(image), script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/image";
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  const std::string& url() const { return url_; }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> lock(lock_);
    return ranges_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready = {listener_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Respond(fd);
      close(fd);
    }
  }
  void Respond(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    uint64_t from = 0;
    std::string range;
    const size_t at = request.find("\r\nRange: bytes=");
    if (at != std::string::npos) {
      range = request.substr(at + 15, request.find("\r\n", at + 2) - at - 15);
      from = std::stoull(range);
    }
    size_t index;
    {
      std::lock_guard<std::mutex> lock(lock_);
      index = std::min(ranges_.size(), script_.size() - 1);
      ranges_.push_back(range);
    }
    const Answer& answer = script_[index];
    uint64_t first = 0;
    std::string head;
    if (answer.status == 206) {
      first = static_cast<uint64_t>(static_cast<long long>(from) + answer.shift);
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
             std::to_string(kSize - 1) + "/" + std::to_string(kSize) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += "Content-Length: " + std::to_string(kSize - first) + "\r\nETag: " + answer.etag +
            "\r\nConnection: close\r\n\r\n";
    const size_t body = std::min<uint64_t>(answer.send, kSize - first);
    if (!WriteAll(fd, reinterpret_cast<const uint8_t*>(head.data()), head.size()) ||
        !WriteAll(fd, image_.data() + first, body))
      return;
    // The client closes first: no reset throws away what it has not read yet.
    shutdown(fd, SHUT_WR);
    while (!stop_) {
      pollfd ready = {fd, POLLIN, 0};
      if (poll(&ready, 1, 20) > 0 && read(fd, buffer, sizeof buffer) <= 0) break;
    }
  }
  bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
      pollfd ready = {fd, POLLOUT, 0};
      if (stop_) return false;
      if (poll(&ready, 1, 20) <= 0) continue;
      const ssize_t n = send(fd, data, std::min<size_t>(size, 65536), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  const std::vector<uint8_t>& image_;
  const std::vector<Answer> script_;
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> ranges_;
};

// Drives a download as fwsend's loop does, with a transfer that takes every complete block at
// once; the clock runs a second for each turn, so that the backoffs pass without waiting.
struct Download {
  StreamImage image{StreamOptions{}};
  std::vector<std::string> notices;
  int requests = 0;
  // Bytes the image had taken when it was refused.
  uint64_t refusedAt = 0;

  void Run(const std::string& url) {
    HttpOptions options;
    options.url = url;
    options.stallMs = 1e9;  // only breaks, never a stall
    options.retries = 5;
    HttpReader reader(options, &image);
    reader.SetNotice([this](const std::string& notice) { notices.push_back(notice); });
    double nowMs = 0;
    ASSERT_TRUE(reader.Start(nowMs));
    for (int turn = 0; turn < 200000 && image.failure().empty() && !image.LastBlockCleared();
         ++turn) {
      reader.Wait(-1, false, 5);
      nowMs += 1000;
      reader.Pump(nowMs);
      image.Release(static_cast<uint32_t>(image.offset() / kBlockSize), false);
    }
    refusedAt = image.offset();
    requests = reader.requests();
  }
};

Answer Whole(size_t send = kAll) { return {200, "\"v1\"", 0, send}; }
Answer Part(size_t send = kAll, const char* etag = "\"v1\"", long long shift = 0) {
  return {206, etag, shift, send};
}

class HttpReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
  static const std::vector<uint8_t>& Image() {
    static const std::vector<uint8_t> image = BuildImage();
    return image;
  }
};

// Resumes until the budget of five breaks in a row without a block of progress is spent; a
// break after a block or more of progress starts the count afresh.
TEST_F(HttpReaderTest, ResumesWithinTheBudgetOfBreaksWithoutProgress) {
  constexpr size_t kCut = 3 * kBlockSize;
  const Answer trickle = Part(100);  // less than a block: no progress
  struct Case {
    const char* name;
    std::vector<Answer> script;
    int requests;
    bool success;
  } cases[] = {
      {"a break with progress, four without, then the rest",
       {Whole(kCut), trickle, trickle, trickle, trickle, Part()},
       6,
       true},
      {"a break with progress and five without",
       {Whole(kCut), trickle, trickle, trickle, trickle, trickle, Part()},
       6,
       false},
      {"eight breaks, each after two blocks",
       {Whole(2 * kBlockSize), Part(2 * kBlockSize), Part(2 * kBlockSize), Part(2 * kBlockSize),
        Part(2 * kBlockSize), Part(2 * kBlockSize), Part(2 * kBlockSize), Part(2 * kBlockSize),
        Part()},
       9,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Image(), c.script);
    Download download;
    download.Run(server.url());
    EXPECT_EQ(download.requests, c.requests);
    EXPECT_EQ(server.ranges().size(), static_cast<size_t>(c.requests));
    EXPECT_EQ(download.image.LastBlockCleared(), c.success) << download.image.failure();
    if (c.success) {
      EXPECT_NE(download.image.summary().find("227 blocks, CRC-64"), std::string::npos)
          << download.image.summary();
    } else {
      EXPECT_NE(download.image.failure().find("gave up after 5 resumes"), std::string::npos)
          << download.image.failure();
      EXPECT_TRUE(download.image.failureResumable());
    }
    // Each resume asks for the first byte not yet received.
    const std::vector<std::string> ranges = server.ranges();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1], std::to_string(c.script[0].send) + "-");
  }
}

// A resumed answer that is not the rest of the same image is refused before a byte of it is
// taken, so that no chunk of it ever goes out.
TEST_F(HttpReaderTest, ARefusedResumeTakesNothingOfItsBody) {
  constexpr size_t kCut = 3 * kBlockSize;
  struct Case {
    const char* name;
    Answer resume;
    const char* refusal;
  } cases[] = {
      {"a range that starts a block early", Part(kAll, "\"v1\"", -long{kBlockSize}),
       "instead of bytes 196608-"},
      {"a range that starts a block late", Part(kAll, "\"v1\"", long{kBlockSize}),
       "instead of bytes 196608-"},
      {"another ETag", Part(kAll, "\"v2\""), "changed on the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Image(), {Whole(kCut), c.resume});
    Download download;
    download.Run(server.url());
    EXPECT_EQ(download.requests, 2);
    EXPECT_NE(download.image.failure().find(c.refusal), std::string::npos)
        << download.image.failure();
    EXPECT_FALSE(download.image.LastBlockCleared());
    EXPECT_EQ(download.refusedAt, kCut) << "bytes of the refused answer were taken";
  }
}

}  // namespace
}  // namespace fwsend
