#include "quroui_db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/logging.h"
#include "quroui_db/checkpointer.h"
#include "quroui_db/opened_file.h"
#include "quroui_db/write_turn.h"

namespace quroui::db {

namespace {

using Clock = std::chrono::steady_clock;
using Closing = std::vector<std::unique_ptr<Connection>>;

// One caller waiting in acquire(). It lives on that caller's stack while it
// is queued; whoever serves it sets one of the three outcomes under the
// pool's lock and wakes it.
struct Waiter {
  std::condition_variable wake;
  std::unique_ptr<Connection> handed;  // a connection given back, handed over directly
  bool permit = false;                 // a slot was reserved for it to open a new connection
  bool closed = false;                 // the pool was closed
  bool served() const { return handed != nullptr || permit || closed; }
};

struct IdleConnection {
  std::unique_ptr<Connection> conn;
  Clock::time_point since;
};

}  // namespace

struct PooledConnection::Shared {
  Shared(ConnectOptions c, PoolOptions o) : connect(std::move(c)), options(o) {
    if (connect.wal && !connect.read_only) {
      checkpointer = std::make_unique<Checkpointer>([this] { return open_connection(); });
    }
  }

  const ConnectOptions connect;
  const PoolOptions options;
  // The connections write one after the other, in the order they asked.
  const std::shared_ptr<WriteTurn> write_turn = std::make_shared<WriteTurn>();
  // The file the first connection opened (none for a read-only pool): every
  // later connection must open that one, and every write goes into it.
  std::shared_ptr<const OpenedFile> file;
  // Copies the log back into the database off the writers' path (none for
  // a read-only pool). Declared before the connections, so that it is
  // stopped after they are closed.
  std::unique_ptr<Checkpointer> checkpointer;

  std::expected<std::unique_ptr<Connection>, SqlError> open_connection() const {
    ConnectOptions options = connect;
    // A later connection that created the file anew would serve an empty
    // database at the path of one that was deleted; one that made a new log
    // and index beside it, while the others use the deleted ones, would
    // corrupt it.
    if (file) {
      options.create_if_missing = false;
      if (auto here = file->at_path(); !here) return std::unexpected(here.error());
      if (auto in_place = file->sidecars_in_place(); !in_place) {
        return std::unexpected(in_place.error());
      }
    }
    auto opened = Connection::open(options);
    if (!opened) {
      if (file) {
        if (auto here = file->at_path(); !here) return std::unexpected(here.error());
      }
      return std::unexpected(std::move(opened.error()));
    }
    // SQLite opens a file it may not write read-only without a word, and
    // such a connection stays read-only after the folder is writable again:
    // kept, it would fail every write it is handed for its whole life.
    if (!connect.read_only && sqlite3_db_readonly(opened->handle(), "main") == 1) {
      return std::unexpected(SqlError::database(
          SQLITE_READONLY,
          "attempt to write a readonly database: the database file could only be opened for "
          "reading (its disk or folder is read-only, or the file may not be written)"));
    }
    if (file) {
      if (auto here = file->admit(opened->handle()); !here) return std::unexpected(here.error());
      opened->watch_file(file);
    }
    opened->join_write_order(write_turn);
    if (checkpointer) {
      sqlite3_wal_hook(opened->handle(), &Checkpointer::on_commit, checkpointer.get());
    }
    return std::make_unique<Connection>(std::move(*opened));
  }

  mutable std::mutex mu;
  std::condition_variable drained;
  std::deque<IdleConnection> idle;  // back: most recently given back
  std::deque<Waiter*> waiters;      // front: first in line
  std::size_t size = 0;             // open connections, borrowed, idle or being opened
  bool closed = false;

  bool outlived(const Connection& conn, Clock::time_point now) const {
    return options.max_lifetime && now - conn.opened_at() >= *options.max_lifetime;
  }

  // Takes idle connections past their idle or lifetime limit out of the
  // idle list. Their slots stay counted until release_slots() after they
  // are closed, so that close() never returns before they are.
  void reap_locked(Clock::time_point now, Closing& out) {
    for (auto it = idle.begin(); it != idle.end();) {
      bool stale = options.idle_timeout && now - it->since >= *options.idle_timeout;
      if (stale || outlived(*it->conn, now)) {
        out.push_back(std::move(it->conn));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Closes the connections and frees their slots.
  void close_and_release(Closing& closing) {
    if (closing.empty()) return;
    std::size_t n = closing.size();
    closing.clear();
    std::lock_guard lock(mu);
    size -= n;
    for (std::size_t i = 0; i < n; ++i) pass_slot_locked();
  }

  // A slot became free: the first waiter may open a connection in it.
  void pass_slot_locked() {
    if (closed) {
      if (size == 0) drained.notify_all();
      return;
    }
    if (!waiters.empty() && size < options.max_connections) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->permit = true;
      ++size;
      w->wake.notify_one();
    }
  }

  // Frees the slot of a connection that was never opened or is closed.
  void forget_slot() {
    std::lock_guard lock(mu);
    --size;
    pass_slot_locked();
  }

  void give_back(std::unique_ptr<Connection> conn) {
    // An idle connection must not keep a write lock (or a read snapshot)
    // that its last user left open.
    if (conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
    Closing closing;
    {
      std::lock_guard lock(mu);
      if (!closed && !outlived(*conn, Clock::now())) {
        if (!waiters.empty()) {
          Waiter* w = waiters.front();
          waiters.pop_front();
          w->handed = std::move(conn);
          w->wake.notify_one();
        } else {
          idle.push_back({std::move(conn), Clock::now()});
        }
        return;
      }
    }
    closing.push_back(std::move(conn));
    close_and_release(closing);
  }
};

namespace {

// The check before hand-out: no transaction left open (a flag read, no
// statement), and a connection that sat idle long enough still answers a
// statement.
bool usable(Connection& conn, bool ping) {
  if (conn.in_transaction() && !conn.execute_batch("ROLLBACK")) return false;
  return !ping || conn.fetch_one<std::int64_t>("SELECT 1").has_value();
}

}  // namespace

// --- PooledConnection ------------------------------------------------------------

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  pool_.reset();
}

// --- Pool --------------------------------------------------------------------------

std::expected<Pool, SqlError> Pool::open(ConnectOptions connect, PoolOptions options) {
  auto shared = std::make_shared<Shared>(std::move(connect), options);
  auto first = shared->open_connection();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!shared->connect.read_only) {
    auto file = OpenedFile::of((*first)->handle(), shared->connect.path);
    if (!file) return std::unexpected(std::move(file.error()));
    shared->file = std::move(*file);
    (*first)->watch_file(shared->file);
  }
  shared->size = 1;
  shared->idle.push_back({std::move(*first), Clock::now()});
  return Pool(std::move(shared));
}

std::expected<PooledConnection, SqlError> Pool::acquire() const {
  Shared& s = *shared_;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + s.options.acquire_timeout;
  for (;;) {
    std::unique_ptr<Connection> conn;
    bool open_new = false;
    bool long_idle = false;
    Closing closing;
    {
      std::unique_lock lock(s.mu);
      if (s.closed) return std::unexpected(SqlError::pool_closed());
      const Clock::time_point now = Clock::now();
      s.reap_locked(now, closing);
      if (!closing.empty()) {
        // Free the stale connections' slots before deciding: in a full pool
        // they may be the only slots there are, and waiting for them while
        // holding them would never end.
        lock.unlock();
        s.close_and_release(closing);
        continue;
      }
      // Someone already waiting goes first: take nothing past them.
      if (s.waiters.empty()) {
        if (!s.idle.empty()) {
          conn = std::move(s.idle.back().conn);
          long_idle = now - s.idle.back().since >= s.options.test_after_idle;
          s.idle.pop_back();
        } else if (s.size < s.options.max_connections) {
          ++s.size;
          open_new = true;
        }
      }
      if (!conn && !open_new) {
        Waiter me;
        s.waiters.push_back(&me);
        while (!me.served()) {
          if (me.wake.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
        if (!me.served()) {
          s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &me));
          return std::unexpected(SqlError::pool_timed_out());
        }
        if (me.closed) return std::unexpected(SqlError::pool_closed());
        conn = std::move(me.handed);
        open_new = me.permit;
      }
    }

    if (open_new) {
      auto opened = s.open_connection();
      if (!opened) {
        s.forget_slot();
        return std::unexpected(std::move(opened.error()));
      }
      conn = std::move(*opened);
    } else if (s.options.test_before_acquire && !usable(*conn, long_idle)) {
      conn.reset();
      s.forget_slot();
      if (Clock::now() >= deadline) return std::unexpected(SqlError::pool_timed_out());
      continue;  // try again, in line behind anyone now waiting
    }

    if (is_closed()) {
      // Closed while this caller was opening or testing: the connection is
      // not handed out. It is closed before close() can see the slot free.
      conn.reset();
      s.forget_slot();
      return std::unexpected(SqlError::pool_closed());
    }
    const auto elapsed = Clock::now() - start;
    if (elapsed >= s.options.acquire_slow_threshold) {
      base::log::warn(
          "quroui_db::database", "Slow database connection acquire",
          {{"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
           {"threshold_ms", s.options.acquire_slow_threshold.count()}});
    }
    return PooledConnection(shared_, std::move(conn));
  }
}

void Pool::close() const {
  Shared& s = *shared_;
  if (s.checkpointer) s.checkpointer->stop();
  Closing closing;
  {
    std::lock_guard lock(s.mu);
    if (!s.closed) {
      s.closed = true;
      for (Waiter* w : s.waiters) {
        w->closed = true;
        w->wake.notify_one();
      }
      s.waiters.clear();
      for (IdleConnection& c : s.idle) closing.push_back(std::move(c.conn));
      s.idle.clear();
    }
  }
  s.close_and_release(closing);
  std::unique_lock lock(s.mu);
  s.drained.wait(lock, [&] { return s.size == 0; });
}

bool Pool::is_closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

std::size_t Pool::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->size;
}

std::size_t Pool::num_idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle.size();
}

std::size_t Pool::num_waiters() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiters.size();
}

std::uint64_t Pool::checkpoint_passes() const {
  return shared_->checkpointer ? shared_->checkpointer->passes() : 0;
}

const ConnectOptions& Pool::connect_options() const { return shared_->connect; }
const PoolOptions& Pool::options() const { return shared_->options; }
std::shared_ptr<const WriteTurn> Pool::write_turn() const { return shared_->write_turn; }

}  // namespace quroui::db
