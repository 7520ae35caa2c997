// Bad requests to the real server on loopback: malformed request lines,
// headers, queries, cookies and forms, bodies over the limit, clients that
// send slowly or never finish.  Each gets a 4xx or a closed connection,
// nothing changes, and the server goes on serving everyone else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "web/web_client.h"
#include "web/web_site.h"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes`, half-closes, and reads the answer's status: 0 when the
// server closed the connection without one, -1 when it did not answer in
// `seconds`.
int status_of(int port, const std::string& bytes, double seconds = 15) {
  const int fd = connect_to(port);
  if (fd < 0) return -2;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before it has read it all
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  char buf[4096];
  while (answer.find("\r\n") == std::string::npos) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) {
      close(fd);
      return -1;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

class WebFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<webtest::Site>("web_faults_" + std::to_string(++count_));
    ASSERT_TRUE(site_->ok()) << site_->failure();
    ASSERT_TRUE(site_->add_user("root", "admin", {}, "admin-password"));
    ASSERT_TRUE(site_->start()) << site_->failure();
  }
  // What a change would leave behind: users, sessions, audit entries.
  std::string state() {
    return site_->query("SELECT (SELECT count(*) FROM web_users) || '/' || (SELECT count(*) FROM web_sessions) || '/' || "
                        "(SELECT count(*) FROM audit)");
  }
  std::unique_ptr<webtest::Site> site_;
  static inline int count_ = 0;
};

const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

TEST_F(WebFaults, MalformedRequestsGetAClientErrorOrAClosedConnectionAndChangeNothing) {
  webtest::Client admin(site_->port());
  ASSERT_TRUE(admin.sign_in("root", "admin-password")) << admin.last_answer();
  ASSERT_TRUE(admin.get("/users"));
  const std::string cookie = "Cookie: kadrun_session=" + admin.cookie() + "\r\n";
  const std::string before = state();
  struct Case {
    const char* what;
    std::string bytes;
    bool to_sign_in = false;  // a GET with a cookie that is no session: sent to sign in (303) is sound too
  } cases[] = {
      {"garbage request line", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"unknown version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n"},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"DELETE", "DELETE /users HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n"},
      {"header without colon", "POST /logout HTTP/1.1\r\nHost x\r\n" + kForm + cookie + "Content-Length: 0\r\n\r\n"},
      {"header too long", "GET /login HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n"},
      {"request line too long", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"NUL in the path", std::string("GET /lo\0gin HTTP/1.1\r\nHost: x\r\n\r\n", 34)},
      {"bad percent escape", "GET /days?station=%zz%&from=%ff%fe HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n"},
      {"date out of range", "GET /days?from=2024-13-45 HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n"},
      {"staff not a number", "GET /days?staff=1e9 HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n"},
      {"cookie garbage", "GET / HTTP/1.1\r\nHost: x\r\nCookie: kadrun_session=\x01\x02;;;=\r\n\r\n", true},
      {"cookie of the wrong form", "GET / HTTP/1.1\r\nHost: x\r\nCookie: kadrun_session=../../etc' OR 1=1\r\n\r\n", true},
      {"content length not a number", "POST /login HTTP/1.1\r\nHost: x\r\n" + kForm + "Content-Length: abc\r\n\r\nname=root"},
      {"content length negative", "POST /login HTTP/1.1\r\nHost: x\r\n" + kForm + "Content-Length: -5\r\n\r\n"},
      {"content length beyond the body", "POST /login HTTP/1.1\r\nHost: x\r\n" + kForm + "Content-Length: 500\r\n\r\nname=root"},
      {"body over 64 KB", "POST /users/add HTTP/1.1\r\nHost: x\r\n" + kForm + cookie + "Content-Length: 70000\r\n\r\n" +
                              "token=" + admin.token() + "&name=big&role=admin&password=" + std::string(69000, 'p')},
      {"bad chunks", "POST /login HTTP/1.1\r\nHost: x\r\n" + kForm + "Transfer-Encoding: chunked\r\n\r\nzz\r\nname\r\n0\r\n\r\n"},
      {"form of another kind", "POST /users/add HTTP/1.1\r\nHost: x\r\n" + cookie +
                                   "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 40\r\n\r\n--b\r\n\r\nname=x\r\n--b--\r\n\r\n"},
      {"form garbage", "POST /login HTTP/1.1\r\nHost: x\r\n" + kForm + "Content-Length: 17\r\n\r\n&&==%%name=\xff\xfe&="},
      {"name too long", "POST /login HTTP/1.1\r\nHost: x\r\n" + kForm + "Content-Length: 205\r\n\r\nname=" +
                            std::string(200, 'a')},
      {"form without token", "POST /users/add HTTP/1.1\r\nHost: x\r\n" + kForm + cookie +
                                 "Content-Length: 40\r\n\r\nname=eve&role=admin&password=eve-passwd"},
      {"token in the address", "POST /users/add?token=" + admin.token() + " HTTP/1.1\r\nHost: x\r\n" + kForm + cookie +
                                   "Content-Length: 40\r\n\r\nname=eve&role=admin&password=eve-passwd"},
      {"password in the address", "POST /login?name=root&password=admin-password HTTP/1.1\r\nHost: x\r\n" + kForm +
                                      "Content-Length: 0\r\n\r\n"},
      {"sign-in from another site's page", "POST /login HTTP/1.1\r\nHost: x\r\nOrigin: https://elsewhere.example\r\n" +
                                               kForm + "Content-Length: 34\r\n\r\nname=root&password=admin-password"},
      {"station id with quotes", "GET /days?station=x'%3B%20DROP%20TABLE%20events%3B-- HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n"},
  };
  for (const Case& c : cases) {
    const int status = status_of(site_->port(), c.bytes);
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500) || (c.to_sign_in && status == 303))
        << c.what << ": status " << status;
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(site_->query("SELECT count(*) FROM events"), "0");
  EXPECT_EQ(admin.get("/")->status, 200);

  // A few thousand of them, with random bytes among them, from 8 clients at once.
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      for (int i = 0; i < 300; ++i) {
        std::string bytes;
        if (i % 3 == 0) {
          bytes.resize(random() % 600);
          for (char& ch : bytes) ch = static_cast<char>(random());
        } else {
          bytes = cases[random() % std::size(cases)].bytes;
          if (i % 3 == 2 && !bytes.empty()) bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        const int status = status_of(site_->port(), bytes);
        // A changed byte may leave a sound request (the sign-in page, or a
        // spoilt cookie sent to sign in): what counts is an answer in time,
        // no server error, and no change.
        if ((status < 0 || status >= 500) && ++bad <= 3) {
          std::string shown;
          for (char ch : bytes.substr(0, 160)) shown += (ch >= 32 && ch < 127) ? ch : '.';
          ADD_FAILURE() << "status " << status << " for: " << shown;
        }
        ++done;
      }
    });
  for (auto& c : clients) c.join();
  std::printf("[ figure ] %d malformed requests, %d unanswered or a server error\n", done.load(), bad.load());
  EXPECT_EQ(state(), before);
  EXPECT_EQ(admin.get("/")->status, 200);
}

TEST_F(WebFaults, SlowAndUnfinishedClientsAreCutOffAndStallNoOneElse) {
  // Clients that open a connection and send nothing, half a request line,
  // or a header a byte at a time.
  std::vector<int> slow;
  for (int i = 0; i < 48; ++i) {
    const int fd = connect_to(site_->port());
    ASSERT_GE(fd, 0);
    if (i % 3 == 1) send(fd, "GET /log", 8, MSG_NOSIGNAL);
    if (i % 3 == 2) send(fd, "GET /login HTTP/1.1\r\nHost: ", 27, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    while (dripping) {
      for (std::size_t i = 2; i < slow.size(); i += 3) send(slow[i], "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // Meanwhile everyone else is served.
  const auto start = Clock::now();
  webtest::Client c(site_->port());
  EXPECT_TRUE(c.sign_in("root", "admin-password")) << c.last_answer();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.get("/")->status, 200);
  const double served = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ figure ] sign-in and 20 pages beside 48 slow clients: %.2f s\n", served);
  EXPECT_LT(served, 4.0) << "the other clients waited for the slow ones' timeout";
  dripping = false;
  drip.join();
  // Those that never finish are cut off after the read timeout.
  const auto cut_start = Clock::now();
  int closed = 0;
  for (std::size_t i = 0; i < slow.size(); i += 3) {
    pollfd p{slow[i], POLLIN, 0};
    char b[256];
    if (poll(&p, 1, 20000) == 1 && recv(slow[i], b, sizeof b, 0) <= 0) ++closed;
  }
  std::printf("[ figure ] silent clients cut off within %.1f s\n",
              std::chrono::duration<double>(Clock::now() - cut_start).count());
  EXPECT_EQ(closed, 16);
  for (int fd : slow) close(fd);
  EXPECT_EQ(c.get("/")->status, 200);
}

}  // namespace
