// The connection pool: every access to the database file within the process
// goes through one Pool. A Pool is a handle; copies share the same
// connections, limits and closed state. Its connections write one at a
// time, in the order their writes asked (write_turn.h, connection.h).
//
// acquire() blocks the calling thread. Call it only from start-up code, from
// tests, or on the blocking thread pool (Database::run does that); never on
// an asynchronous I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"

namespace quroui::db {

struct PoolOptions {
  // At most this many connections are open (in use or idle) at once.
  std::size_t max_connections = 5;
  // How long acquire() waits for a free connection before PoolTimedOut.
  std::chrono::milliseconds acquire_timeout{30'000};
  // An unused connection is closed after this long (checked whenever the
  // pool is used; the pool has no timer of its own).
  std::optional<std::chrono::milliseconds> idle_timeout{std::chrono::seconds(600)};
  // A connection is closed once it is this old, instead of being reused.
  std::optional<std::chrono::milliseconds> max_lifetime{std::chrono::seconds(1800)};
  // Check a connection before handing it out: a transaction left open by its
  // previous user is rolled back, and a connection that sat idle for at
  // least `test_after_idle` must answer a statement, else it is closed and
  // replaced. A connection in steady use is handed out without a statement:
  // its last user just saw it work.
  bool test_before_acquire = true;
  std::chrono::milliseconds test_after_idle{5'000};
  // An acquire that takes at least this long logs a warning.
  std::chrono::milliseconds acquire_slow_threshold{2'000};
};

class Pool;

// A connection borrowed from the pool; goes back to it when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void give_back();

  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // Creates the pool and opens its first connection, which goes back into
  // the pool at once; a file that cannot be opened, or is not a database,
  // fails here.
  static std::expected<Pool, SqlError> open(ConnectOptions connect, PoolOptions options = {});

  // A free connection: an idle one when there is one, a new one while fewer
  // than max_connections are open, else the next one given back. Waiters
  // are served first come, first served. Fails with PoolTimedOut after the
  // acquire timeout and at once with PoolClosed after close().
  std::expected<PooledConnection, SqlError> acquire() const;

  // Marks the pool closed (every further acquire fails, waiters too), waits
  // until every borrowed connection is given back, and closes all
  // connections. Idempotent; never fails.
  void close() const;
  bool is_closed() const;

  // Open connections, borrowed or idle.
  std::size_t size() const;
  std::size_t num_idle() const;
  // Callers waiting in acquire().
  std::size_t num_waiters() const;
  // Background checkpoints run to their end (checkpointer.h); always 0 for
  // a read-only pool. For tests.
  std::uint64_t checkpoint_passes() const;
  const ConnectOptions& connect_options() const;
  const PoolOptions& options() const;
  // The line the pool's writers take their turns in (write_turn.h): for
  // background work that lets the others go first.
  std::shared_ptr<const WriteTurn> write_turn() const;

 private:
  using Shared = PooledConnection::Shared;
  explicit Pool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quroui::db
