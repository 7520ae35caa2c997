// A client of the test site over loopback, as a browser without scripts
// is one: it keeps the session cookie and sends forms with their token.
#pragma once

#include <httplib.h>

#include <string>

namespace webtest {

class Client {
 public:
  explicit Client(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(30, 0); }

  httplib::Result get(const std::string& path) { return keep(http_.Get(path.c_str(), headers())); }
  // A form POST; `with_token` adds the token of the last page read.
  httplib::Result post(const std::string& path, httplib::Params form, bool with_token = true) {
    if (with_token && !token_.empty()) form.emplace("token", token_);
    return keep(http_.Post(path.c_str(), headers(), form));
  }
  // Signs in; true when the server answered with a session.
  bool sign_in(const std::string& name, const std::string& password) {
    auto r = post("/login", {{"name", name}, {"password", password}}, false);
    return r && r->status == 303 && !cookie_.empty();
  }
  const std::string& cookie() const { return cookie_; }
  void set_cookie(const std::string& c) { cookie_ = c; }
  const std::string& token() const { return token_; }
  // What the last request got, for a failure message.
  const std::string& last_answer() const { return last_; }

 private:
  httplib::Headers headers() const {
    httplib::Headers h;
    if (!cookie_.empty()) h.emplace("Cookie", "kadrun_session=" + cookie_);
    return h;
  }
  httplib::Result keep(httplib::Result r) {
    if (!r) {
      last_ = "no answer: " + httplib::to_string(r.error());
      return r;
    }
    last_ = std::to_string(r->status) + " " + r->body.substr(0, 600);
    const std::string set = r->get_header_value("Set-Cookie");
    const std::string prefix = "kadrun_session=";
    if (set.rfind(prefix, 0) == 0) cookie_ = set.substr(prefix.size(), set.find(';') - prefix.size());
    const auto at = r->body.find("name=\"token\" value=\"");
    if (at != std::string::npos) {
      const auto start = at + 20;
      token_ = r->body.substr(start, r->body.find('"', start) - start);
    }
    return r;
  }
  httplib::Client http_;
  std::string cookie_, token_, last_;
};

}  // namespace webtest
