#include "quroui_db/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <thread>
#include <unordered_map>

#include "base/utf8.h"
#include "quroui_db/opened_file.h"
#include "quroui_db/text_match.h"
#include "quroui_db/write_turn.h"

namespace quroui::db {

namespace {

SqlError last_error(sqlite3* db) {
  return SqlError::database(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

SqlError error_of(sqlite3* db, int rc) {
  // The connection's own message when it matches the code; SQLite's generic
  // text for the code otherwise (a code from the backup API, for example).
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) return last_error(db);
  return SqlError::database(rc, sqlite3_errstr(rc));
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

SqlError mismatch(const Row& row, int index, std::string_view expected) {
  return SqlError::column_decode(
      row.column_name(index),
      fmt::format("expected {}, found {}", expected,
                  storage_class_name(static_cast<int>(row.storage_class(index)))));
}

bool only_blank(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// sqlite3_open_v2 with its failure as an error; a handle that came with the
// failure is closed.
std::expected<sqlite3*, SqlError> open_handle(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc == SQLITE_OK) return raw;
  SqlError error = raw != nullptr ? error_of(raw, rc) : SqlError::database(rc, sqlite3_errstr(rc));
  sqlite3_close_v2(raw);
  return std::unexpected(std::move(error));
}

}  // namespace

// --- Row -----------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

std::optional<int> Row::column_index(std::string_view name) const {
  int count = column_count();
  for (int i = 0; i < count; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

StorageClass Row::storage_class(int index) const {
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, index));
}

std::int64_t Row::integer(int index) const { return sqlite3_column_int64(stmt_, index); }
double Row::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Row::text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(n));
}

std::span<const std::uint8_t> Row::blob(int index) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p == nullptr ? std::span<const std::uint8_t>()
                      : std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
}

namespace detail {

std::expected<std::optional<std::string>, SqlError> read_text(const Row& row, int index) {
  switch (row.storage_class(index)) {
    case StorageClass::Null:
      return std::optional<std::string>();
    case StorageClass::Text: {
      std::string_view text = row.text(index);
      if (!base::is_valid_utf8(text)) {
        return std::unexpected(SqlError::column_decode(row.column_name(index), "invalid UTF-8"));
      }
      return std::optional<std::string>(std::string(text));
    }
    default:
      return std::unexpected(mismatch(row, index, "TEXT"));
  }
}

std::expected<std::optional<std::int64_t>, SqlError> read_integer(const Row& row, int index) {
  switch (row.storage_class(index)) {
    case StorageClass::Null:
      return std::optional<std::int64_t>();
    case StorageClass::Integer:
      return std::optional<std::int64_t>(row.integer(index));
    default:
      return std::unexpected(mismatch(row, index, "INTEGER"));
  }
}

std::expected<std::optional<std::int32_t>, SqlError> read_int32(const Row& row, int index) {
  auto wide = read_integer(row, index);
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (!*wide) return std::optional<std::int32_t>();
  std::int64_t v = **wide;
  if (v < INT32_MIN || v > INT32_MAX) {
    return std::unexpected(SqlError::column_decode(
        row.column_name(index), fmt::format("integer {} out of range for a 32-bit field", v)));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

std::expected<std::optional<double>, SqlError> read_real(const Row& row, int index) {
  switch (row.storage_class(index)) {
    case StorageClass::Null:
      return std::optional<double>();
    case StorageClass::Real:
    case StorageClass::Integer:
      return std::optional<double>(row.real(index));
    default:
      return std::unexpected(mismatch(row, index, "REAL"));
  }
}

std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> read_blob(const Row& row,
                                                                            int index) {
  switch (row.storage_class(index)) {
    case StorageClass::Null:
      return std::optional<std::vector<std::uint8_t>>();
    case StorageClass::Blob: {
      auto bytes = row.blob(index);
      return std::optional<std::vector<std::uint8_t>>(std::in_place, bytes.begin(), bytes.end());
    }
    default:
      return std::unexpected(mismatch(row, index, "BLOB"));
  }
}

}  // namespace detail

// --- write order ------------------------------------------------------------------

namespace detail {

class WriteOrder {
 public:
  using Clock = std::chrono::steady_clock;

  WriteOrder(sqlite3* db, std::chrono::milliseconds patience) : db_(db), patience_(patience) {}
  WriteOrder(const WriteOrder&) = delete;
  WriteOrder& operator=(const WriteOrder&) = delete;
  // The connection is closed by now, which ended whatever it had open.
  ~WriteOrder() {
    if (holding_) turn_->release();
    if (file_) file_->connection_closed();
  }

  void join(std::shared_ptr<WriteTurn> turn) { turn_ = std::move(turn); }
  void watch(std::shared_ptr<const OpenedFile> file) {
    if (file_) file_->connection_closed();
    file_ = std::move(file);
    if (file_) file_->connection_opened();
  }

  // Before the first step of `stmt`. A statement that writes waits for the
  // turn unless this connection holds it already (inside its write
  // transaction), for as long as the writers ahead keep passing it on
  // (write_turn.h). With the turn, SQLite's wait for the lock in the step
  // that follows, held by another program, gets one busy timeout. A write
  // transaction starts only while its file is still at the path.
  std::expected<void, SqlError> before_first_step(sqlite3_stmt* stmt) {
    if (holding_ || sqlite3_stmt_readonly(stmt) != 0) return {};
    if (turn_) {
      if (!turn_->acquire(patience_)) {
        // The holder is another connection of this pool: the server's own
        // work, which the error names apart from another program's lock.
        return std::unexpected(SqlError::database(
            SQLITE_BUSY, fmt::format("{} {}, which held it for {} ms", sqlite3_errstr(SQLITE_BUSY),
                                     kLockedByOwnWrite, patience_.count())));
      }
      holding_ = true;
    }
    if (file_) {
      if (auto here = file_->check(db_); !here) {
        if (holding_) {
          holding_ = false;
          turn_->release();
        }
        return here;
      }
    }
    deadline_ = Clock::now() + patience_;
    return {};
  }

  // After the first step: the write has its lock (or failed); a later wait
  // of the same statement gets a timeout of its own.
  void first_step_done() { deadline_.reset(); }

  // After a statement ran to its end, failed, was reset or finalized. The
  // turn goes to the next writer once nothing of this connection writes:
  // no transaction is open and no writing statement is midway. The write
  // is then over, and fails after all when it went into a file that is no
  // longer at the path.
  std::expected<void, SqlError> statement_ended() {
    if (!holding_ || sqlite3_get_autocommit(db_) == 0) return {};
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr;
         s = sqlite3_next_stmt(db_, s)) {
      if (sqlite3_stmt_busy(s) != 0 && sqlite3_stmt_readonly(s) == 0) return {};
    }
    holding_ = false;
    turn_->release();
    if (file_) return file_->check(db_);
    return {};
  }

  // SQLite's busy handler: retries until the deadline of the write waiting
  // now, or for one busy timeout from the first refusal. The pauses stay
  // short: only the head of a write order waits here, and the holder it
  // waits for may let go any moment.
  static int on_busy(void* self, int count) {
    auto& order = *static_cast<WriteOrder*>(self);
    const Clock::time_point now = Clock::now();
    if (count == 0) order.busy_until_ = order.deadline_.value_or(now + order.patience_);
    if (now >= order.busy_until_) return 0;
    constexpr std::chrono::milliseconds kPauses[] = {
        std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::milliseconds(5)};
    constexpr std::chrono::milliseconds kLongestPause{10};
    const auto pause =
        count < static_cast<int>(std::size(kPauses)) ? kPauses[count] : kLongestPause;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, order.busy_until_ - now));
    return 1;
  }

 private:
  sqlite3* db_;
  const std::chrono::milliseconds patience_;
  std::shared_ptr<WriteTurn> turn_;
  std::shared_ptr<const OpenedFile> file_;
  bool holding_ = false;
  std::optional<Clock::time_point> deadline_;  // of the write waiting for its lock now
  Clock::time_point busy_until_{};
};

}  // namespace detail

// --- statement cache --------------------------------------------------------------

struct Statement::CacheEntry {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

namespace {

// Most recently used first. The index keys view into the entries' own text,
// which list nodes keep at a fixed address.
class StatementCache {
 public:
  using Entry = Statement::CacheEntry;

  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  Entry* find(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &*it->second;
  }

  // Takes ownership of `stmt`; null when the cache is full of borrowed
  // statements (the caller then finalizes `stmt` itself after use).
  Entry* insert(std::string_view sql, sqlite3_stmt* stmt) {
    if (capacity_ == 0) return nullptr;
    while (entries_.size() >= capacity_) {
      if (!evict_one()) return nullptr;
    }
    entries_.push_front(Entry{std::string(sql), stmt, false});
    index_.emplace(entries_.front().sql, entries_.begin());
    return &entries_.front();
  }

  std::size_t size() const { return entries_.size(); }

  void clear() {
    for (Entry& e : entries_) sqlite3_finalize(e.stmt);
    entries_.clear();
    index_.clear();
  }

 private:
  bool evict_one() {
    for (auto it = entries_.end(); it != entries_.begin();) {
      --it;
      if (it->in_use) continue;
      index_.erase(std::string_view(it->sql));
      sqlite3_finalize(it->stmt);
      entries_.erase(it);
      return true;
    }
    return false;
  }

  std::size_t capacity_;
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace

// --- Statement ------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      order_(other.order_),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    order_ = other.order_;
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (entry_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    entry_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  entry_ = nullptr;
  (void)order_->statement_ended();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  (void)order_->statement_ended();
}

std::expected<void, SqlError> Statement::finish() {
  sqlite3_reset(stmt_);
  return order_->statement_ended();
}

namespace {
void keep_first(std::optional<SqlError>& slot, sqlite3_stmt* stmt, int rc) {
  if (rc != SQLITE_OK && !slot) slot = error_of(sqlite3_db_handle(stmt), rc);
}
}  // namespace

void Statement::bind_null(int index) {
  keep_first(bind_error_, stmt_, sqlite3_bind_null(stmt_, index));
}

void Statement::bind_int64(int index, std::int64_t value) {
  keep_first(bind_error_, stmt_, sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind_double(int index, double value) {
  keep_first(bind_error_, stmt_, sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind_text(int index, std::string_view value) {
  keep_first(
      bind_error_, stmt_,
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind_text_in_place(int index, std::string_view value) {
  // A null pointer would bind NULL, not the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  keep_first(bind_error_, stmt_,
             sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob still binds a BLOB, not NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  keep_first(bind_error_, stmt_,
             sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Statement& Statement::bind_values(std::span<const BindValue> values, int first) {
  int index = first;
  for (const BindValue& v : values) bind(index++, v);
  return *this;
}

std::expected<bool, SqlError> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  const bool first = sqlite3_stmt_busy(stmt_) == 0;
  if (first) {
    if (auto ready = order_->before_first_step(stmt_); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
  }
  int rc = sqlite3_step(stmt_);
  if (first) order_->first_step_done();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (auto kept = order_->statement_ended(); !kept) return std::unexpected(kept.error());
    return false;
  }
  SqlError error = error_of(sqlite3_db_handle(stmt_), rc);
  reset();
  return std::unexpected(std::move(error));
}

std::expected<std::int64_t, SqlError> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changed;
}

// --- Connection -----------------------------------------------------------------------

struct Connection::Impl {
  Impl(sqlite3* db, const ConnectOptions& options)
      : db(db), cache(options.statement_cache_capacity), order(db, options.busy_timeout) {}
  ~Impl() {
    cache.clear();
    sqlite3_close_v2(db);
  }
  sqlite3* db;
  StatementCache cache;
  detail::WriteOrder order;
  std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, SqlError> Connection::open(const ConnectOptions& options) {
  if (options.read_only) return open_read_only(options);
  const std::string path = options.path.string();
  if (options.create_if_missing) {
    // SQLite would create the file with 0644; the database holds secrets.
    // Its -wal and -shm files take the main file's permission bits. The
    // file is made without opening it: closing any descriptor of the file
    // would drop every POSIX lock this process holds on it, those of the
    // pool's open connections included, and another process could then
    // take the database for unused, checkpoint it and delete its WAL while
    // we still write to it.
    if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) {
      return std::unexpected(SqlError::io(
          fmt::format("unable to open database file {}: {}", path, std::strerror(errno))));
    }
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  auto raw = open_handle(path, flags);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return set_up(*raw, options);
}

std::expected<Connection, SqlError> Connection::open_read_only(const ConnectOptions& options) {
  const std::string path = options.path.string();
  struct stat wal {};
  const bool has_wal = ::stat((path + "-wal").c_str(), &wal) == 0;
  // A file URI, so that the path's own "?" and "#" stay part of the name.
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  uri += has_wal ? "?mode=ro" : "?mode=ro&immutable=1";
  const int flags =
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  auto raw = open_handle(uri, flags);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return set_up(*raw, options);
}

std::expected<Connection, SqlError> Connection::set_up(sqlite3* raw,
                                                       const ConnectOptions& options) {
  int rc = SQLITE_OK;
  sqlite3_extended_result_codes(raw, 1);
  Connection conn(std::make_unique<Impl>(raw, options));
  sqlite3_busy_handler(raw, &detail::WriteOrder::on_busy, &conn.impl_->order);
  if (rc = register_text_functions(raw); rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));

  std::string setup =
      options.foreign_keys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;";
  // Both statements read the file header, so a file that is not a database
  // fails here rather than at its first query.
  //
  // In WAL mode a commit at synchronous=NORMAL is in the log file when it
  // returns, so it survives the process being killed, and the file is never
  // corrupted; only a power loss or an operating-system crash can roll back
  // the last commits. FULL would add an fdatasync to every commit (about
  // 250 us here, several per chat turn, each holding the write turn).
  //
  // SQLite reuses the log from its start after a checkpoint that copied
  // all of it, but never shrinks the file: one long read (a backup, an
  // outside reader) that held the checkpoints off leaves it as large as it
  // grew meanwhile. With a size limit, the first commit after such a reuse
  // cuts the file back to it. The limit is about twice what the log reaches
  // between two checkpoints (Checkpointer::kPages pages), so the usual
  // cycle never cuts and grows it again.
  setup += options.wal && !options.read_only
               ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                 "PRAGMA journal_size_limit = " +
                     std::to_string(kLogSizeLimit) + ";"
               : "SELECT count(*) FROM sqlite_schema;";
  if (auto done = conn.execute_batch(setup); !done) return std::unexpected(std::move(done.error()));
  return conn;
}

std::expected<void, SqlError> Connection::execute_batch(std::string_view sql) {
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(impl_->db, cursor, static_cast<int>(end - cursor), &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_of(impl_->db, rc));
    cursor = tail;
    if (stmt == nullptr) continue;  // only white space or a comment
    if (auto ready = impl_->order.before_first_step(stmt); !ready) {
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(ready.error()));
    }
    rc = sqlite3_step(stmt);
    impl_->order.first_step_done();
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      SqlError error = error_of(impl_->db, rc);
      sqlite3_finalize(stmt);
      (void)impl_->order.statement_ended();
      return std::unexpected(std::move(error));
    }
    sqlite3_finalize(stmt);
    if (auto kept = impl_->order.statement_ended(); !kept) return std::unexpected(kept.error());
  }
  return {};
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  if (Statement::CacheEntry* entry = impl_->cache.find(sql)) {
    if (!entry->in_use) {
      entry->in_use = true;
      return Statement(entry->stmt, entry, &impl_->order);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(impl_->db, rc));
  if (stmt == nullptr) {
    return std::unexpected(SqlError::database(SQLITE_MISUSE, "empty statement text"));
  }
  if (!only_blank(
          std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    sqlite3_finalize(stmt);
    return std::unexpected(SqlError::database(
        SQLITE_MISUSE, "statement text holds more than one statement; use execute_batch"));
  }
  Statement::CacheEntry* entry = nullptr;
  if (impl_->cache.find(sql) == nullptr) entry = impl_->cache.insert(sql, stmt);
  if (entry != nullptr) entry->in_use = true;
  return Statement(stmt, entry, &impl_->order);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }

bool Connection::enforces_foreign_keys() const {
  int on = 0;
  sqlite3_db_config(impl_->db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &on);
  return on != 0;
}

std::expected<void, SqlError> Connection::enforce_foreign_keys(bool on) {
  if (in_transaction()) {
    return std::unexpected(SqlError::database(
        SQLITE_MISUSE, "foreign-key enforcement cannot change inside a transaction"));
  }
  int now = 0;
  sqlite3_db_config(impl_->db, SQLITE_DBCONFIG_ENABLE_FKEY, on ? 1 : 0, &now);
  if ((now != 0) != on) {
    return std::unexpected(
        SqlError::database(SQLITE_ERROR, "foreign-key enforcement did not change"));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(impl_->db); }

std::chrono::steady_clock::time_point Connection::opened_at() const { return impl_->opened_at; }

std::size_t Connection::cached_statements() const { return impl_->cache.size(); }

sqlite3* Connection::handle() const { return impl_->db; }

void Connection::join_write_order(std::shared_ptr<WriteTurn> turn) {
  impl_->order.join(std::move(turn));
}

void Connection::watch_file(std::shared_ptr<const OpenedFile> file) {
  impl_->order.watch(std::move(file));
}

void Connection::rollback_quietly() {
  if (in_transaction()) (void)execute_batch("ROLLBACK");
}

}  // namespace quroui::db
