// Requests that share write transactions. A request that finds no write of
// its kind under way is written at once; those that arrive while one is
// written wait, and the first of them then writes them all together (up to
// a batch's size), so that a burst costs a few transactions instead of one
// each. The line hands on to that next writer before it tells its own batch
// their outcomes: the next write starts while the callers of the last one
// resume. A request answers only once the write it went into is over, with
// the outcome the writer gave it.
//
//   auto line = shared_database_writes(db, 128, &write_claims);  // or make_shared
//   auto got = co_await decltype(line)::element_type::submit(line, claim);
//
// `write` gets the batch in the order its requests arrived and returns one
// outcome for each, in that order. A request whose caller has gone away
// while it waited is left out of the batch. `lost` is the outcome of a
// caller whose writer went away without an answer (the process stopping).
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/oneshot.h"
#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"

namespace quroui::db {

template <class Request, class Outcome>
class SharedWrites {
 public:
  using Batch = std::vector<Request>;
  using Write = std::function<base::Task<std::vector<Outcome>>(Batch)>;

  SharedWrites(std::size_t batch_size, Write write, std::function<Outcome()> lost)
      : batch_size_(std::max<std::size_t>(1, batch_size)),
        write_(std::move(write)),
        lost_(std::move(lost)) {}
  SharedWrites(const SharedWrites&) = delete;
  SharedWrites& operator=(const SharedWrites&) = delete;

  static base::Task<Outcome> submit(std::shared_ptr<SharedWrites> line, Request request) {
    std::optional<base::OneshotReceiver<Told>> told;
    {
      std::lock_guard lock(line->mu_);
      if (line->writing_) {
        auto [sender, receiver] = base::oneshot<Told>();
        line->waiting_.push_back(Waiting{.request = request, .told = std::move(sender)});
        told.emplace(std::move(receiver));
      } else {
        line->writing_ = true;
      }
    }
    if (told) {
      auto answer = co_await told->recv();
      if (!answer) co_return line->lost_();
      if (*answer) co_return std::move(**answer);
      // This request writes the next batch.
    }
    // However the write ends, the line goes on to the next waiting request.
    HandOn hand_on{*line};
    std::vector<Waiting> batch;
    {
      std::lock_guard lock(line->mu_);
      const std::size_t n = std::min(line->waiting_.size(), line->batch_size_ - 1);
      const auto end = line->waiting_.begin() + static_cast<std::ptrdiff_t>(n);
      batch.assign(std::make_move_iterator(line->waiting_.begin()), std::make_move_iterator(end));
      line->waiting_.erase(line->waiting_.begin(), end);
    }
    std::erase_if(batch, [](const Waiting& w) { return w.told.is_closed(); });
    Batch requests;
    requests.reserve(batch.size() + 1);
    requests.push_back(std::move(request));
    for (Waiting& w : batch) requests.push_back(std::move(w.request));
    auto writing = line->write_(std::move(requests));
    std::vector<Outcome> outcomes = co_await std::move(writing);
    hand_on.now();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      (void)batch[i].told.send(
          Told(i + 1 < outcomes.size() ? std::move(outcomes[i + 1]) : line->lost_()));
    }
    co_return outcomes.empty() ? line->lost_() : std::move(outcomes.front());
  }

  // Requests waiting for a write; for tests.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  // What a waiting request is told: its outcome, or (none) that it writes
  // the next batch itself.
  using Told = std::optional<Outcome>;
  struct Waiting {
    Request request;
    base::OneshotSender<Told> told;
  };

  // Hands the writing on to the first request still waited for, or marks
  // the line free when none waits; once.
  class HandOn {
   public:
    explicit HandOn(SharedWrites& line) : line_(line) {}
    HandOn(const HandOn&) = delete;
    HandOn& operator=(const HandOn&) = delete;
    ~HandOn() { now(); }
    void now() {
      if (done_) return;
      done_ = true;
      line_.hand_on();
    }

   private:
    SharedWrites& line_;
    bool done_ = false;
  };

  void hand_on() {
    for (;;) {
      std::optional<Waiting> first;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          writing_ = false;
          return;
        }
        first.emplace(std::move(waiting_.front()));
        waiting_.erase(waiting_.begin());
      }
      if (first->told.send(Told()).has_value()) return;
      // Its caller is gone: it writes nothing.
    }
  }

  const std::size_t batch_size_;
  const Write write_;
  const std::function<Outcome()> lost_;
  mutable std::mutex mu_;
  std::vector<Waiting> waiting_;
  bool writing_ = false;
};

// A line of database writes: `write(db, batch)` writes a batch, and a
// caller whose writer went away without an answer (the process stopping) is
// told that the pool is closed.
template <class Request, class T>
std::shared_ptr<SharedWrites<Request, std::expected<T, DbError>>> shared_database_writes(
    Database db, std::size_t batch_size,
    base::Task<std::vector<std::expected<T, DbError>>> (*write)(Database, std::vector<Request>)) {
  using Outcome = std::expected<T, DbError>;
  return std::make_shared<SharedWrites<Request, Outcome>>(
      batch_size,
      [db = std::move(db), write](std::vector<Request> batch) {
        return write(db, std::move(batch));
      },
      [] { return Outcome(std::unexpect, DbError::Query(SqlError::pool_closed())); });
}

}  // namespace quroui::db
