// The server's connections to the database go to the requests waiting in
// the order they came: one freed goes to the one that waited longest, not
// to one asking just then.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "central/database.h"
#include "support/postgres/pg_server.h"
#include "support/postgres/schema_database.h"
#include "web/sql.h"

namespace {

TEST(Pool, AConnectionFreedGoesToTheTakerWaitingLongestNotToOneAskingAfter) {
  pgtest::Server& pg = pgtest::shared_server();
  std::string db, why;
  central::Database owner;
  ASSERT_TRUE(pgtest::schema_database(pg, "web_pool_order", &db, &owner, &why)) << why;

  web::Pool pool(pg.conninfo(db), 1);
  std::optional<web::Pool::Lease> first(pool.take(&why));
  ASSERT_TRUE(*first) << why;
  std::atomic<bool> second_served{false}, second_may_go{false};
  std::thread second([&] {
    std::string its_why;
    auto lease = pool.take(&its_why);
    second_served = static_cast<bool>(lease);
    while (!second_may_go) std::this_thread::yield();
  });
  while (pool.waiting() == 0) std::this_thread::yield();

  first.reset();
  // Asked after the second began to wait: nothing is free for this one.
  EXPECT_FALSE(pool.take(&why, false));
  second_may_go = true;
  second.join();
  EXPECT_TRUE(second_served);
  EXPECT_EQ(pool.waiting(), 0u);
  EXPECT_TRUE(pool.take(&why, false)) << why;
}

}  // namespace
