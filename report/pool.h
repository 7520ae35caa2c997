// The report's one way to work on several cores: a pool of threads that
// run tasks, and on top of it pieces of a report made on the pool and
// handed over in the order they were asked for.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "report/cores.h"

namespace report {

// Threads that run the tasks given to run(), first come first served.  A
// pool without threads (one core, or none to be had) runs each task in
// run() itself.  Tasks not started when the pool goes are dropped; those
// running are waited for.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: those started do the work.
    }
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wanted_.notify_all();
    for (auto& t : workers_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool has_threads() const { return !workers_.empty(); }
  void run(std::function<void()> task) { add(std::move(task), false); }
  // Runs `task` before those waiting: work the others wait for, such as
  // reading their input.
  void run_first(std::function<void()> task) { add(std::move(task), true); }

 private:
  void work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wanted_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      hold.unlock();
      task();
      task = nullptr;  // what it holds is freed outside the lock
      hold.lock();
    }
  }
  void add(std::function<void()> task, bool first) {
    if (workers_.empty()) {
      task();
      return;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (first) {
        tasks_.push_front(std::move(task));
      } else {
        tasks_.push_back(std::move(task));
      }
    }
    wanted_.notify_one();
  }

  std::mutex lock_;
  std::condition_variable wanted_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Pieces of a report made on a pool and handed over in the order they were
// asked for: the rows of a long report are formatted on every core and
// still written in their one order.  Only `window` pieces are made or
// waiting at a time, so memory stays bounded.
class OrderedPool {
 public:
  using Make = std::function<void(std::string& out)>;
  // Pieces made or waiting at a time, for a pool of threads_for() threads.
  static inline const std::size_t kWindow = 2 * usable_cores();
  // Threads worth starting for `pieces` pieces: one per core, none when
  // there is one core or one piece (ask() then makes each itself).
  static unsigned threads_for(std::size_t pieces) {
    const unsigned cores = usable_cores();
    if (cores <= 1 || pieces <= 1) return 0;
    return static_cast<unsigned>(std::min<std::size_t>(cores, pieces));
  }
  // `take` receives each piece in order, on the thread that calls ask()
  // and finish().
  OrderedPool(unsigned threads, std::size_t window, std::function<void(std::string& piece)> take)
      : window_(window < 1 ? 1 : window), take_(std::move(take)), own_pool_(threads), pool_(own_pool_) {}
  // The pieces made on `pool`, which other work shares and which outlives this.
  OrderedPool(Pool& pool, std::size_t window, std::function<void(std::string& piece)> take)
      : window_(window < 1 ? 1 : window), take_(std::move(take)), own_pool_(0), pool_(pool) {}
  // Waits for the pieces being made, as a borrowed pool goes on running.
  ~OrderedPool() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return std::all_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.done; }); });
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Asks for the next piece; hands over finished pieces first while the
  // window is full.  `then`, if given, runs right after the piece is
  // handed over, on the same thread.
  void ask(Make make, std::function<void()> then = {}) {
    if (!pool_.has_threads()) {
      own_.clear();  // its memory used again, as the threads use the spare pieces'
      make(own_);
      take_(own_);
      if (then) then();
      return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    while (pieces_.size() >= window_) hand_over_first(hold);
    Piece& piece = pieces_.emplace_back();  // a deque keeps its elements in place while others are added at the back
    piece.then = std::move(then);
    hold.unlock();
    pool_.run([this, &piece, make = std::move(make)] {
      std::string out;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (!spare_.empty()) {  // a piece's memory used again: no new pages to fault in
          out = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      make(out);
      std::lock_guard<std::mutex> hold(lock_);
      piece.out = std::move(out);
      piece.done = true;
      done_.notify_all();
    });
  }
  // Hands over every piece asked for.
  void finish() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!pieces_.empty()) hand_over_first(hold);
  }

 private:
  struct Piece {
    std::function<void()> then;
    std::string out;
    bool done = false;
  };
  void hand_over_first(std::unique_lock<std::mutex>& hold) {
    done_.wait(hold, [this] { return pieces_.front().done; });
    std::string out = std::move(pieces_.front().out);
    std::function<void()> then = std::move(pieces_.front().then);
    pieces_.pop_front();
    hold.unlock();
    take_(out);
    if (then) then();
    out.clear();
    hold.lock();
    spare_.push_back(std::move(out));
  }

  const std::size_t window_;
  std::function<void(std::string&)> take_;
  std::mutex lock_;
  std::condition_variable done_;
  std::deque<Piece> pieces_;        // asked for, in order; the front is handed over next
  std::vector<std::string> spare_;  // pieces handed over, their memory kept
  std::string own_;                 // the piece made in ask() itself, without threads
  Pool own_pool_;                   // last but one: its threads end before the pieces go
  Pool& pool_;                      // own_pool_, or one borrowed
};

}  // namespace report
