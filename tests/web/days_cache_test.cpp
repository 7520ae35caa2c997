// The days page's kept stations: a page from them equals one read anew,
// and every change that makes a station's days differ shows at the next
// look; the bound holds.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "web/days_cache.h"
#include "web/web_client.h"
#include "web/web_site.h"

namespace {

using webtest::Client;
using webtest::Site;

TEST(DaysCache, KeepsTheRecentlyUsedWithinTheBoundAndDropsAStalePart) {
  constexpr std::size_t kPart = 10000;
  web::DaysCache cache(25000);  // two parts and their keys, not three
  cache.keep("a", "m1", std::string(kPart, 'a'));
  cache.keep("b", "m1", std::string(kPart, 'b'));
  ASSERT_TRUE(cache.find("a", "m1"));  // now the most recently used
  cache.keep("c", "m1", std::string(kPart, 'c'));
  EXPECT_EQ(cache.parts(), 2u);
  EXPECT_FALSE(cache.find("b", "m1")) << "the least recently used goes first";
  ASSERT_TRUE(cache.find("a", "m1"));
  EXPECT_EQ(*cache.find("a", "m1"), std::string(kPart, 'a'));
  EXPECT_EQ(*cache.find("c", "m1"), std::string(kPart, 'c'));
  EXPECT_GE(cache.bytes(), 2 * kPart);
  EXPECT_LE(cache.bytes(), 25000u);

  // Kept again under the same key: counted once.
  const std::size_t two = cache.bytes();
  cache.keep("c", "m2", std::string(kPart, 'C'));
  EXPECT_EQ(cache.bytes(), two);
  EXPECT_FALSE(cache.find("c", "m1"));  // its mark moved on: dropped
  EXPECT_FALSE(cache.find("c", "m2"));
  EXPECT_EQ(cache.parts(), 1u);
  EXPECT_LT(cache.bytes(), two - kPart + 1);

  // A part past the bound is not kept, and pushes nothing out.
  cache.keep("d", "m1", std::string(30000, 'd'));
  EXPECT_FALSE(cache.find("d", "m1"));
  EXPECT_TRUE(cache.find("a", "m1"));
  // A part in use stays whole after it is pushed out.
  const auto held = cache.find("a", "m1");
  cache.keep("e", "m1", std::string(kPart, 'e'));
  cache.keep("f", "m1", std::string(kPart, 'f'));
  EXPECT_FALSE(cache.find("a", "m1"));
  EXPECT_EQ(*held, std::string(kPart, 'a'));

  web::DaysCache none(0);
  EXPECT_FALSE(none.on());
  none.keep("a", "m1", "x");
  EXPECT_FALSE(none.find("a", "m1"));
  EXPECT_EQ(none.bytes(), 0u);
}

// Two stations; tina may correct both, vera only views them.  One server
// keeps the days it wrote, another keeps none: the same session looks at
// both.
class DaysKept : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<Site>("web_days_kept");
    ASSERT_TRUE(site_->ok()) << site_->failure();
    door1_ = &site_->station("door-1");
    door1_->set_register({{"3", "ANNA"}, {"4", "BORIS"}});
    door1_->append("ANNA", webtest::record(3, "ANNA", "R&D", 1, "8:2:11|5/3/2024"));
    door1_->append("BORIS", webtest::record(4, "BORIS", "OFF", 1, "7:0:0|5/3/2024") +
                                webtest::record(4, "BORIS", "OFF", 2, "15:0:0|5/3/2024"));
    door2_ = &site_->station("door-2");
    door2_->append("CLARA", webtest::record(5, "CLARA", "R&D", 1, "9:0:0|5/3/2024"));
    ASSERT_EQ(site_->ship(*door1_), 0);
    ASSERT_EQ(site_->ship(*door2_), 0);
    ASSERT_TRUE(site_->add_user("tina", "timekeeper", {"door-1", "door-2"}, "timekeeper-password")) << site_->failure();
    ASSERT_TRUE(site_->add_user("vera", "viewer", {"door-1", "door-2"}, "viewer-password")) << site_->failure();
    ASSERT_TRUE(site_->start()) << site_->failure();
    anew_port_ = site_->start_another("days_cache_mb = 0\n");
    ASSERT_NE(anew_port_, 0) << site_->failure();
    for (const auto& [name, password] : {std::pair{"tina", "timekeeper-password"}, std::pair{"vera", "viewer-password"}}) {
      auto c = std::make_unique<Client>(site_->port());
      ASSERT_TRUE(c->sign_in(name, password)) << c->last_answer();
      kept_[name] = std::move(c);
    }
  }
  // The page as the server that keeps days answers it, for `user`.
  std::string kept(const std::string& user, const std::string& path) {
    auto r = kept_[user]->get(path);
    EXPECT_TRUE(r && r->status == 200) << path << ": " << kept_[user]->last_answer();
    return r ? r->body : "";
  }
  // The page read anew, in the same session.
  std::string anew(const std::string& user, const std::string& path) {
    Client c(anew_port_);
    c.set_cookie(kept_[user]->cookie());
    auto r = c.get(path);
    EXPECT_TRUE(r && r->status == 200) << path << ": " << c.last_answer();
    return r ? r->body : "";
  }
  // Rewrites the station's settings file with other pairing lines.
  static void set_rules(webtest::StationDir& st, const std::string& rules) {
    std::ifstream in(st.dir() / "kadrun.conf");
    std::string line, kept_lines;
    while (std::getline(in, line))
      if (line.rfind("database", 0) == 0 || line.rfind("station_id", 0) == 0) kept_lines += line + "\n";
    std::ofstream(st.dir() / "kadrun.conf") << kept_lines << rules;
  }
  static constexpr const char* kWeek = "/days?station=door-1&from=2024-03-04&to=2024-03-10";
  std::unique_ptr<Site> site_;
  webtest::StationDir* door1_ = nullptr;
  webtest::StationDir* door2_ = nullptr;
  int anew_port_ = 0;
  std::map<std::string, std::unique_ptr<Client>> kept_;
};

TEST_F(DaysKept, APageFromTheKeptStationsEqualsOneReadAnew) {
  const std::string all = "/days?station=*&from=2024-03-04&to=2024-03-10";
  // door-1 kept first, so that all stations take it from the cache and
  // read door-2 alone.
  for (const std::string user : {"tina", "vera"})
    for (const std::string& path : {std::string(kWeek), all, std::string(kWeek) + "&staff=4",
                                   std::string("/days?station=door-2&from=2024-03-01&to=2024-03-31")}) {
      const std::string first = kept(user, path), again = kept(user, path);
      EXPECT_EQ(first, anew(user, path)) << user << " " << path;
      EXPECT_EQ(again, first) << user << " " << path;
    }
  EXPECT_NE(kept("tina", all).find("<h2>door-2, 2024-03-04 to 2024-03-10</h2>"), std::string::npos);
  EXPECT_NE(kept("tina", all).find(">Approve period</button>"), std::string::npos);

  // door-2 is kept now; one who may see door-1 alone still gets no part of it.
  ASSERT_TRUE(site_->add_user("olga", "viewer", {"door-1"}, "viewer-password")) << site_->failure();
  Client olga(site_->port());
  ASSERT_TRUE(olga.sign_in("olga", "viewer-password")) << olga.last_answer();
  EXPECT_EQ(olga.get("/days?station=door-2&from=2024-03-01&to=2024-03-31")->status, 404);
  const std::string olgas_all = olga.get(all)->body;
  EXPECT_NE(olgas_all.find("<h2>door-1, "), std::string::npos) << olgas_all;
  EXPECT_EQ(olgas_all.find("door-2"), std::string::npos) << olgas_all;

  // The kept page is served, not written anew: a record put into the
  // table behind the back of the function that ships records (so that no
  // mark moves) is in the page read anew only.  Shipped records move the
  // mark (the next test).
  const std::string before = kept("tina", kWeek);
  ASSERT_TRUE(site_->exec(
      "INSERT INTO events (station, log, generation, byte_offset, length, raw, staff_no, name, bay, status, local_time) "
      "SELECT station, log, generation, byte_offset + 1000, length, raw, staff_no, name, bay, 2, "
      "       local_time + interval '8 hours' FROM events WHERE station = 'door-1' AND staff_no = 3"));
  EXPECT_EQ(kept("tina", kWeek), before);
  EXPECT_NE(anew("tina", kWeek), before);
}

TEST_F(DaysKept, EveryChangeOfAStationsDaysShowsAtTheNextLook) {
  std::string correction;  // the id of the one added
  const std::string week_to_9 = "/days?station=door-1&from=2024-03-04&to=2024-03-09";
  // Each case looks (and so keeps the station's part), changes, and looks
  // again, maybe as another user or with another filter: what the second
  // look gets must be what the server that keeps nothing reads, and must
  // differ from the first.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string first_user = "tina", after_user = "tina";
    std::string first_path = kWeek, after_path = kWeek;
  } cases[] = {
      {"a record arrives through kadrun sync",
       [&] {
         door1_->append("ANNA", webtest::record(3, "ANNA", "R&D", 2, "17:0:0|5/3/2024"));
         ASSERT_EQ(site_->ship(*door1_), 0);
       }},
      {"a correction is added",
       [&] {
         auto r = kept_["tina"]->post("/corrections/add", {{"station", "door-1"}, {"staff", "3"}, {"date", "2024-03-06"},
                                                           {"time", "08:00:00"}, {"status", "1"}, {"bay", ""},
                                                           {"reason", "forgot to punch in"}});
         ASSERT_TRUE(r && r->status == 303) << kept_["tina"]->last_answer();
         correction = site_->query("SELECT max(id) FROM corrections");
       }},
      {"the correction is withdrawn",
       [&] {
         auto r = kept_["tina"]->post("/corrections/withdraw", {{"station", "door-1"}, {"staff", "3"},
                                                                {"date", "2024-03-06"}, {"correction", correction},
                                                                {"reason", "she was away"}});
         ASSERT_TRUE(r && r->status == 303) << kept_["tina"]->last_answer();
       }},
      {"the station's rules are shipped anew",
       [&] {
         set_rules(*door1_, "status_in = 1\nstatus_out = 2\nmax_shift_hours = 4\n");
         ASSERT_EQ(site_->ship(*door1_), 0);
       }},
      {"the station's zone is shipped anew",
       [&] {
         const auto r = webtest::run({"/usr/bin/env", "TZ=Mars/Olympus_Mons", KADRUN_BINARY, "sync", "--dir",
                                      door1_->dir().string(), "--once"});
         ASSERT_EQ(r.status, 0) << r.err;
       }},
      {"one who may not correct looks after one who may", [] {}, "tina", "vera"},
      {"one who may correct looks after one who may not", [] {}, "vera", "tina", week_to_9, week_to_9},
      {"another staff number", [] {}, "tina", "tina", kWeek, std::string(kWeek) + "&staff=4"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = kept(c.first_user, c.first_path);
    c.change();
    if (HasFatalFailure()) return;
    const std::string after = kept(c.after_user, c.after_path);
    EXPECT_EQ(after, anew(c.after_user, c.after_path));
    EXPECT_NE(after, first);
  }
}

}  // namespace
