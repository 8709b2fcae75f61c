#include "range_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "plan_test_image.h"
#include "testing/local_port.h"
#include "testing/temp_dir.h"

namespace fwsend {
namespace {

using Bytes = std::vector<unsigned char>;

enum class Server { kLighttpd, kNginx };

// A real lighttpd or nginx serving `root` on a free port of 127.0.0.1, as installed by
// scripts/setup; with `ranges` false it answers every Range request with the whole file.
class WebServer {
 public:
  WebServer(Server kind, const fwtest::TempDir& dir, bool ranges) {
    port_ = fwtest::FreeLocalPort();
    const std::string work = dir.file("server");
    mkdir(work.c_str(), 0755);
    const std::string conf = work + "/server.conf", log = work + "/server.log";
    std::vector<std::string> argv;
    std::string text;
    if (kind == Server::kLighttpd) {
      text = "server.document-root = \"" + dir.file("www") + "\"\n" +
             "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) + "\n" +
             "server.errorlog = \"" + log + "\"\n" +
             "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n" +
             "server.stat-cache-engine = \"disable\"\n" +
             (ranges ? "" : "server.range-requests = \"disable\"\n");
      argv = {"lighttpd", "-D", "-f", conf};
    } else {
      text = std::string(geteuid() == 0 ? "user root root;\n" : "") +
             "daemon off;\nworker_processes 1;\npid " + work + "/nginx.pid;\n" + "error_log " +
             log + " warn;\nevents { worker_connections 64; }\n" +
             "http {\n  access_log off;\n  client_body_temp_path " + work + "/body;\n" +
             "  proxy_temp_path " + work + "/proxy;\n  fastcgi_temp_path " + work + "/fcgi;\n" +
             "  uwsgi_temp_path " + work + "/uwsgi;\n  scgi_temp_path " + work + "/scgi;\n" +
             "  default_type application/octet-stream;\n" + (ranges ? "" : "  max_ranges 0;\n") +
             "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " +
             dir.file("www") + ";\n  }\n}\n";
      argv = {"nginx", "-e", log, "-c", conf, "-p", work};
    }
    fwtest::WriteText(conf, text);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    // Waiting for the server to listen; no assertion is timed.
    for (int i = 0; i < 400 && !fwtest::LocalPortAccepts(port_); ++i) usleep(25000);
    if (!fwtest::LocalPortAccepts(port_)) {
      ADD_FAILURE() << argv[0] << " did not start (scripts/setup installs it): "
                    << std::string(reinterpret_cast<const char*>(fwtest::ReadFile(log).data()),
                                   fwtest::ReadFile(log).size());
    }
  }
  ~WebServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  int port_ = -1;
  pid_t pid_ = -1;
};

class RangeFetchTest : public ::testing::TestWithParam<Server> {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
  void SetUp() override {
    mkdir(dir_.file("www").c_str(), 0755);
    fwtest::WriteFile(dir_.file("www/image"), file_);
  }
  RangeFetchOptions Options(const WebServer& server, const std::string& name = "image") {
    RangeFetchOptions options;
    options.url = server.url(name);
    options.total = file_.size();
    return options;
  }
  fwtest::TempDir dir_;
  const Bytes file_ = RandomBytes(3000000, 3);
};

// Ranges of any size and place come out in the order queued, one request each, all over the
// connection of the first.
TEST_P(RangeFetchTest, FetchesRangesInOrderOverOneConnection) {
  WebServer server(GetParam(), dir_, true);
  RangeFetch fetch(Options(server));
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {5000, 4096}, {9096, 70000}, {0, 100}, {1000000, 1500000}, {2999999, 1}};
  Bytes expected;
  for (const auto& r : ranges) {
    fetch.Add(r.first, r.second);
    expected.insert(expected.end(), file_.begin() + r.first, file_.begin() + r.first + r.second);
  }
  Bytes got(expected.size());
  for (size_t at = 0; at < got.size();) {
    const size_t part = std::min<size_t>(4096 + at % 7, got.size() - at);
    ASSERT_TRUE(fetch.Read(got.data() + at, part)) << fetch.failure();
    at += part;
  }
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(fetch.requests(), 5);
  EXPECT_EQ(fetch.connections(), 1);
  EXPECT_EQ(fetch.bytesReceived(), expected.size());
  unsigned char more;
  EXPECT_FALSE(fetch.Read(&more, 1));
}

// A long range is taken through the bounded buffer: the transfer waits for the reader.
TEST_P(RangeFetchTest, HoldsNoMoreThanItsBuffer) {
  WebServer server(GetParam(), dir_, true);
  RangeFetch fetch(Options(server));
  fetch.Add(0, file_.size());
  for (int i = 0; i < 200; ++i) {
    fetch.Pump();
    fetch.Wait(5);
    ASSERT_LE(fetch.buffered(), RangeFetch::kBufferLimit + CURL_MAX_WRITE_SIZE);
  }
  EXPECT_GT(fetch.buffered(), 0u);
  Bytes got(file_.size());
  ASSERT_TRUE(fetch.Read(got.data(), got.size())) << fetch.failure();
  EXPECT_TRUE(got == file_);
}

// What is not the part asked for, of the file first answered, ends the fetch with one line
// that names the URL; a server that ignores ranges is told apart, so that fwsend can send the
// image whole.
TEST_P(RangeFetchTest, RefusesWhatIsNotThePartAskedFor) {
  struct Case {
    const char* name;
    bool ranges;
    const char* file;
    uint64_t first;
    uint64_t total;         // Content-Range must announce this
    bool changeAfterFirst;  // the file is replaced after a first range
    const char* failure;
    bool ignoresRanges;
  } cases[] = {
      {"a server without ranges", false, "image", 1000, 3000000, false, "ignores Range requests",
       true},
      {"a missing file", true, "missing", 1000, 0, false, "HTTP 404 for bytes 1000-5095", false},
      {"a range past the end", true, "image", 3000000, 0, false, "HTTP 416", false},
      {"a file of another size", true, "image", 1000, 14876672, false,
       "3000000 bytes (Content-Range), not 14876672", false},
      {"a file changed between two ranges", true, "image", 1000, 3000000, true,
       "changed on the server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::WriteFile(dir_.file("www/image"), file_);
    WebServer server(GetParam(), dir_, c.ranges);
    RangeFetchOptions options = Options(server, c.file);
    options.total = c.total;
    RangeFetch fetch(options);
    Bytes got(4096);
    if (c.changeAfterFirst) {
      fetch.Add(0, 4096);
      ASSERT_TRUE(fetch.Read(got.data(), got.size())) << fetch.failure();
      fwtest::WriteFile(dir_.file("www/image.new"), RandomBytes(file_.size(), 9));
      const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      utimensat(AT_FDCWD, dir_.file("www/image.new").c_str(), times, 0);
      rename(dir_.file("www/image.new").c_str(), dir_.file("www/image").c_str());
    }
    fetch.Add(c.first, 4096);
    EXPECT_FALSE(fetch.Read(got.data(), got.size()));
    EXPECT_NE(fetch.failure().find(c.failure), std::string::npos) << fetch.failure();
    EXPECT_NE(fetch.failure().find(options.url), std::string::npos) << fetch.failure();
    EXPECT_EQ(fetch.ignoresRanges(), c.ignoresRanges);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RangeFetchTest,
                         ::testing::Values(Server::kLighttpd, Server::kNginx),
                         [](const ::testing::TestParamInfo<Server>& info) {
                           return info.param == Server::kLighttpd ? "lighttpd" : "nginx";
                         });

}  // namespace
}  // namespace fwsend
