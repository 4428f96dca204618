// Checkpoints of a WAL database off its writers' path. SQLite by default
// copies the log back into the database (and syncs both) inside the commit
// that brings the log past 1,000 pages, so one write in every few hundred
// waits some 10 ms longer than the rest. A pool's connections instead call
// `on_commit` after each commit (sqlite3_wal_hook, which also turns the
// automatic checkpoint off), and the log is copied back on a thread of its
// own, through a connection of its own, in passive mode: it never waits for
// a reader or a writer, and frames a reader still needs are copied by a
// later pass. A pass copies the frames committed before it began; the log
// is reused from its start by the first write after a pass that copied
// everything. Under writes that never pause, no pass copies everything,
// so once the log has grown to ten times the threshold the commit copies
// it back itself, as SQLite would have: still holding the pool's write
// turn, after the pass under way (if any) has ended, so that it copies
// every frame.
//
//   Checkpointer cp(open_connection);           // not started yet
//   sqlite3_wal_hook(db, &Checkpointer::on_commit, &cp);
//   ...
//   cp.stop();                                  // before the pool closes
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"

namespace quroui::db {

class Checkpointer {
 public:
  // The log's length, in pages, from which a commit asks for a checkpoint
  // (SQLite's own default).
  static constexpr int kPages = 1000;
  // The log's length from which the commit copies it back itself.
  static constexpr int kInlinePages = 10 * kPages;

  using Open = std::function<std::expected<std::unique_ptr<Connection>, SqlError>()>;

  // `open` gives the connection the checkpoints run on, opened on first use.
  explicit Checkpointer(Open open);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // sqlite3_wal_hook's callback; `self` is the Checkpointer.
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);

  // Asks for a pass; passes asked for while one runs make one more. False
  // when the thread could not be started (the caller copies inline).
  bool request();

  // Ends the thread after the pass under way and closes its connection.
  // Idempotent.
  void stop();

  // Passes run to their end since the start (tests).
  std::uint64_t passes() const;

 private:
  void run();
  // The commit's own copy, from kInlinePages on.
  void copy_inline(sqlite3* db, const char* schema);

  const Open open_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable passed_;
  bool wanted_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::uint64_t passes_ = 0;
  std::thread thread_;
};

}  // namespace quroui::db
