#include "quroui_db/checkpointer.h"

#include <system_error>
#include <utility>

#include "base/logging.h"

namespace quroui::db {

Checkpointer::Checkpointer(Open open) : open_(std::move(open)) {}

Checkpointer::~Checkpointer() { stop(); }

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
  auto& checkpointer = *static_cast<Checkpointer*>(self);
  // Without its thread (none could be started), the commit copies the log
  // back itself, as SQLite would have.
  if (pages >= kInlinePages || (pages >= kPages && !checkpointer.request())) {
    checkpointer.copy_inline(db, schema);
  }
  return SQLITE_OK;
}

void Checkpointer::copy_inline(sqlite3* db, const char* schema) {
  // What SQLite's own hook does at its threshold. A pass of the thread
  // under way makes it busy: once that pass is over, nothing new can have
  // come (this commit's connection still holds the write turn), and the
  // second try copies the rest.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int rc =
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_BUSY) return;
    std::unique_lock lock(mu_);
    passed_.wait(lock, [this] { return !running_; });
  }
}

bool Checkpointer::request() {
  std::lock_guard lock(mu_);
  if (stopping_) return true;
  // The thread starts with the first request: most pools never need one.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Out of threads; this runs inside SQLite, where nothing may throw.
      return false;
    }
  }
  wanted_ = true;
  wake_.notify_one();
  return true;
}

void Checkpointer::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

std::uint64_t Checkpointer::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void Checkpointer::run() {
  std::unique_ptr<Connection> conn;
  bool told = false;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) break;
    wanted_ = false;
    lock.unlock();
    if (!conn) {
      auto opened = open_();
      if (opened) {
        conn = std::move(*opened);
      } else if (!told) {
        told = true;
        base::log::warn("quroui_db::database", "cannot open a connection for checkpoints",
                        {{"error", opened.error().message()}});
      }
    }
    if (conn) {
      // Only the copy itself counts as running: the open above may wait
      // for the write turn that a commit copying inline holds.
      lock.lock();
      running_ = true;
      lock.unlock();
      const int rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               nullptr, nullptr);
      // Busy only means another checkpoint runs; the next commit asks again.
      if (rc != SQLITE_OK && rc != SQLITE_BUSY && !told) {
        told = true;
        base::log::warn("quroui_db::database", "checkpoint failed",
                        {{"error", sqlite3_errstr(rc)}});
      }
    }
    lock.lock();
    running_ = false;
    ++passes_;
    passed_.notify_all();
  }
  lock.unlock();
  conn.reset();
}

}  // namespace quroui::db
