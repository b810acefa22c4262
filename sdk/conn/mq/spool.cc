#include "sdk/conn/mq/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/metrics.h"
#include "base/thread_name.h"
#include "logger/logger.h"
#include "sdk/conn/mq/topic.h"

namespace sdk::conn::mq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A message the bus has not confirmed by then is written to disk: it is there well within
// 200 ms of being handed over, the writer looking every kWriterTick.
constexpr auto kGrace = 100ms;
constexpr auto kWriterTick = 50ms;
constexpr size_t kBatchMessages = 1000;
// At most one send starts per kLinger while messages keep coming (see SenderLoop).
constexpr auto kLinger = 500us;
// Counted for every stored message besides its topic, exchange and body.
constexpr int64_t kRowOverhead = 32;
// Waits between tries while the bus refuses messages.
constexpr auto kRetryMin = 100ms;
constexpr auto kRetryMax = 1s;
// Drop and refusal lines: at most one a second.
constexpr auto kLogEvery = 1s;

struct SpoolMetrics {
  base::metrics::Gauge& messages = base::metrics::GetGauge(
      "bus_spool_messages", "Messages in the bus spool, in memory and on disk.");
  base::metrics::Gauge& bytes = base::metrics::GetGauge(
      "bus_spool_bytes", "Bytes of the messages in the bus spool, in memory and on disk.");
  base::metrics::Gauge& memory = base::metrics::GetGauge(
      "bus_spool_memory_bytes", "Bytes of messages the bus spool holds in memory.");
  base::metrics::Counter& stored = base::metrics::GetCounter(
      "bus_spool_stored_total", "Messages written to the spool's disk store.");
  base::metrics::Counter& replayed = base::metrics::GetCounter(
      "bus_spool_replayed_total", "Stored messages the bus confirmed after an outage.");
  base::metrics::Counter& dropped = base::metrics::GetCounter(
      "bus_spool_dropped_total",
      "Messages the spool gave up: the oldest at its disk bound, or refused by the bus.");
  base::metrics::Counter& outage_seconds = base::metrics::GetCounter(
      "bus_spool_outage_seconds_total", "Seconds during which the bus took no messages.");
};

SpoolMetrics& Metrics() {
  static SpoolMetrics m;
  return m;
}

int64_t SizeOf(const Outgoing& m) {
  int64_t n = kRowOverhead + static_cast<int64_t>(m.body.size() + m.exchange.size());
  for (const auto& p : m.parts) n += static_cast<int64_t>(p.size()) + 4;
  return n;
}

// Topic parts as one blob: each part's length (4 bytes, little-endian) and its bytes.
std::string EncodeParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    uint32_t n = static_cast<uint32_t>(p.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += p;
  }
  return out;
}

std::optional<std::vector<std::string>> DecodeParts(std::string_view blob) {
  std::vector<std::string> parts;
  while (!blob.empty()) {
    if (blob.size() < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<uint32_t>(static_cast<uint8_t>(blob[i])) << (8 * i);
    blob.remove_prefix(4);
    if (blob.size() < n) return std::nullopt;
    parts.emplace_back(blob.substr(0, n));
    blob.remove_prefix(n);
  }
  return parts;
}

struct Record {
  uint64_t seq = 0;
  Clock::time_point at;
  int64_t size = 0;
  Outgoing msg;
};
using RecordPtr = std::shared_ptr<Record>;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Resets a statement when the step is over, whatever the way out.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

std::string_view ColumnBlob(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n))
           : std::string_view();
}

// The disk part: one SQLite connection in WAL mode, used under its own lock.
class Store {
 public:
  struct Row {
    uint64_t seq = 0;
    Outgoing msg;
  };

  base::Error Open(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("mq.spool.path %q: %s", dir, ec.message());
    const std::string file = (std::filesystem::path(dir) / "spool.db").string();
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);  // a handle comes back even on failure and must be closed
    if (rc != SQLITE_OK) return Fail("open " + file);
    // NORMAL in WAL mode: a commit is in the operating system's hands at once (it survives
    // the process being killed) without an fsync per transaction.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                            "CREATE TABLE IF NOT EXISTS messages (seq INTEGER PRIMARY KEY, "
                            "topic BLOB NOT NULL, exchange BLOB, body BLOB NOT NULL, "
                            "size INTEGER NOT NULL)"}) {
      if (base::Error err = Exec(sql)) return err;
    }
    if (base::Error err =
            Prepare(insert_, "INSERT OR REPLACE INTO messages VALUES (?, ?, ?, ?, ?)"))
      return err;
    if (base::Error err = Prepare(head_,
                                  "SELECT seq, topic, exchange, body, size FROM messages "
                                  "ORDER BY seq LIMIT ?"))
      return err;
    if (base::Error err = Prepare(sizes_, "SELECT seq, size FROM messages ORDER BY seq"))
      return err;
    if (base::Error err = Prepare(
            sum_up_to_, "SELECT count(*), coalesce(sum(size), 0) FROM messages WHERE seq <= ?"))
      return err;
    if (base::Error err = Prepare(delete_up_to_, "DELETE FROM messages WHERE seq <= ?")) return err;
    Stmt stats;
    if (base::Error err = Prepare(stats,
                                  "SELECT count(*), coalesce(sum(size), 0), coalesce(max(seq), 0) "
                                  "FROM messages"))
      return err;
    if (sqlite3_step(stats.get()) != SQLITE_ROW) return Fail("read the stored messages");
    count_ = sqlite3_column_int64(stats.get(), 0);
    bytes_ = sqlite3_column_int64(stats.get(), 1);
    max_seq_ = static_cast<uint64_t>(sqlite3_column_int64(stats.get(), 2));
    return {};
  }

  // Writes the records with a sequence above `confirmed_up_to` in one transaction.
  base::Result<int64_t> Append(const std::vector<RecordPtr>& records, uint64_t confirmed_up_to) {
    if (base::Error err = Exec("BEGIN IMMEDIATE")) return err;
    int64_t written = 0, bytes = 0;
    for (const auto& r : records) {
      if (r->seq <= confirmed_up_to) continue;
      sqlite3_stmt* s = insert_.get();
      Reset reset{s};
      const std::string topic = EncodeParts(r->msg.parts);
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(r->seq));
      sqlite3_bind_blob64(s, 2, topic.data(), topic.size(), SQLITE_TRANSIENT);
      if (r->msg.has_exchange) {
        sqlite3_bind_blob64(s, 3, r->msg.exchange.data(), r->msg.exchange.size(), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(s, 3);
      }
      sqlite3_bind_blob64(s, 4, r->msg.body.data(), r->msg.body.size(), SQLITE_STATIC);
      sqlite3_bind_int64(s, 5, r->size);
      if (sqlite3_step(s) != SQLITE_DONE) {
        base::Error err = Fail("insert");
        (void)Exec("ROLLBACK");
        return err;
      }
      ++written;
      bytes += r->size;
    }
    if (base::Error err = Exec("COMMIT")) {
      (void)Exec("ROLLBACK");
      return err;
    }
    count_ += written;
    bytes_ += bytes;
    if (!records.empty()) max_seq_ = std::max(max_seq_, records.back()->seq);
    return written;
  }

  // Drops the oldest messages until the stored bytes are within `max_bytes`; how many went.
  base::Result<int64_t> TrimTo(int64_t max_bytes) {
    if (bytes_ <= max_bytes) return int64_t{0};
    int64_t freed = 0, n = 0;
    uint64_t up_to = 0;
    {
      sqlite3_stmt* s = sizes_.get();
      Reset reset{s};
      while (bytes_ - freed > max_bytes && sqlite3_step(s) == SQLITE_ROW) {
        up_to = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
        freed += sqlite3_column_int64(s, 1);
        ++n;
      }
    }
    if (n == 0) return int64_t{0};
    if (base::Error err = DeleteUpTo(up_to)) return err;
    return n;
  }

  // The oldest messages, at most `limit` of them and (beyond the first) `max_bytes`.
  base::Result<std::vector<Row>> Head(size_t limit, int64_t max_bytes) {
    std::vector<Row> rows;
    sqlite3_stmt* s = head_.get();
    Reset reset{s};
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(limit));
    int64_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      Row row;
      row.seq = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      auto parts = DecodeParts(ColumnBlob(s, 1));
      if (sqlite3_column_type(s, 2) != SQLITE_NULL) {
        row.msg.has_exchange = true;
        row.msg.exchange = std::string(ColumnBlob(s, 2));
      }
      row.msg.body = std::string(ColumnBlob(s, 3));
      bytes += sqlite3_column_int64(s, 4);
      // A row that does not decode cannot be sent; it goes out with an empty topic, which
      // every bus refuses, and is dropped then.
      if (parts) row.msg.parts = std::move(*parts);
      rows.push_back(std::move(row));
      if (bytes >= max_bytes) break;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail("read");
    return rows;
  }

  base::Error DeleteUpTo(uint64_t seq) {
    int64_t n = 0, bytes = 0;
    {
      sqlite3_stmt* s = sum_up_to_.get();
      Reset reset{s};
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(seq));
      if (sqlite3_step(s) != SQLITE_ROW) return Fail("count");
      n = sqlite3_column_int64(s, 0);
      bytes = sqlite3_column_int64(s, 1);
    }
    if (n == 0) return {};
    sqlite3_stmt* s = delete_up_to_.get();
    Reset reset{s};
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(seq));
    if (sqlite3_step(s) != SQLITE_DONE) return Fail("delete");
    count_ -= n;
    bytes_ -= bytes;
    return {};
  }

  int64_t count() const { return count_; }
  int64_t bytes() const { return bytes_; }
  uint64_t MaxSeq() const { return max_seq_; }

  void Close() {
    insert_.reset();
    head_.reset();
    sizes_.reset();
    sum_up_to_.reset();
    delete_up_to_.reset();
    db_.reset();
  }

 private:
  base::Error Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "unknown error";
      sqlite3_free(msg);
      return base::Errorf("bus spool database: %s: %s", std::string(sql), text);
    }
    return {};
  }
  base::Error Prepare(Stmt& out, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK) return Fail("prepare");
    out.reset(s);
    return {};
  }
  base::Error Fail(const std::string& what) {
    return base::Errorf("bus spool database: %s: %s", what,
                        std::string(db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
  }

  Db db_;
  Stmt insert_, head_, sizes_, sum_up_to_, delete_up_to_;
  int64_t count_ = 0, bytes_ = 0;
  uint64_t max_seq_ = 0;
};

// Counts events and says whether a line is due (at most one per kLogEvery).
struct RateLimitedLog {
  int64_t pending = 0;
  int64_t total = 0;
  Clock::time_point last{};
  bool Due(Clock::time_point now) {
    if (pending == 0 || now - last < kLogEvery) return false;
    last = now;
    return true;
  }
};

class Spool final : public MQ {
 public:
  Spool(Client inner, SpoolConfig config)
      : inner_(std::move(inner)),
        confirmed_(dynamic_cast<ConfirmedPublisher*>(inner_.mq.get())),
        config_(std::move(config)),
        mem_limit_(std::max<int64_t>(config_.MemoryBytes * 3 / 8, 1)),
        batch_bytes_(std::max<int64_t>(config_.MemoryBytes / 4, 1)) {}
  ~Spool() override { Close(); }

  base::Error Open() {
    {
      std::lock_guard db(db_mu_);
      if (base::Error err = store_.Open(config_.Path)) return err;
      std::lock_guard lock(mu_);
      next_seq_ = store_.MaxSeq() + 1;
      disk_count_ = store_.count();
      disk_bytes_ = store_.bytes();
      if (store_.count() > 0) {
        logger::Warnf("bus spool: %d messages stored by an earlier run are replayed first",
                      store_.count());
      }
    }
    logger::Infof("bus spool enabled: path %s, maxBytes %d, memoryBytes %d", config_.Path,
                  config_.MaxBytes, config_.MemoryBytes);
    UpdateGauges();
    writer_ = std::jthread([this](std::stop_token st) {
      base::NameThisThread("spool-write");
      WriterLoop(st);
    });
    sender_ = std::jthread([this](std::stop_token st) {
      base::NameThisThread("spool-send");
      SenderLoop(st);
    });
    return {};
  }

  // Stops sending, writes whatever is still in memory to disk and closes the bus client.
  void Close() {
    std::call_once(close_once_, [this] {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      room_cv_.notify_all();
      sender_.request_stop();
      writer_.request_stop();
      // Ends a send that waits for the bus; what it did not see confirmed stays stored.
      if (inner_.close) inner_.close();
      if (sender_.joinable()) sender_.join();
      if (writer_.joinable()) writer_.join();
      MoveToDisk(true);
      std::lock_guard db(db_mu_);
      store_.Close();
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_.mq->Callback(std::move(cb)); }
  base::Error Consume(const base::Context& ctx, const std::vector<std::string>& parts, int split,
                      Handler handler) override {
    return inner_.mq->Consume(ctx, parts, split, std::move(handler));
  }
  base::Error UnSubscription(const base::Context& ctx,
                             const std::vector<std::string>& parts) override {
    return inner_.mq->UnSubscription(ctx, parts);
  }

  // A memory append: the bus is never waited for. Only a full memory part (the disk writer
  // behind) holds the caller, until the writer took the messages.
  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& parts,
                      std::string_view body) override {
    auto r = std::make_shared<Record>();
    r->msg.parts = parts;
    if (const std::string* ex = ExchangeFromContext(ctx)) {
      r->msg.has_exchange = true;
      r->msg.exchange = *ex;
    }
    r->msg.body.assign(body);
    r->size = SizeOf(r->msg);
    std::unique_lock lock(mu_);
    if (mem_bytes_ + r->size > mem_limit_ && !mem_.empty() && !closed_) {
      writer_wake_ = true;
      writer_cv_.notify_one();
      room_cv_.wait(lock,
                    [&] { return mem_bytes_ + r->size <= mem_limit_ || mem_.empty() || closed_; });
    }
    if (closed_) return base::NewError("bus spool closed");
    r->at = Clock::now();
    r->seq = next_seq_++;
    mem_bytes_ += r->size;
    mem_.push_back(std::move(r));
    lock.unlock();
    if (sender_idle_.load(std::memory_order_acquire)) sender_cv_.notify_one();
    return {};
  }

 private:
  // ---- the disk writer --------------------------------------------------------------------

  void WriterLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        writer_cv_.wait_for(lock, st, kWriterTick, [&] { return writer_wake_; });
        writer_wake_ = false;
      }
      if (st.stop_requested()) break;
      MoveToDisk(false);
      LogDrops();
      UpdateGauges();
    }
  }

  // Writes the memory part to disk when it is due (`all`: whatever it holds).
  void MoveToDisk(bool all) {
    std::vector<RecordPtr> take;
    {
      std::lock_guard lock(mu_);
      if (mem_.empty()) return;
      bool due = all || outage_ || Clock::now() - mem_.front()->at >= kGrace ||
                 mem_bytes_ * 3 >= mem_limit_ * 2;
      if (!due) return;
      take.assign(mem_.begin(), mem_.end());
      mem_.clear();
      pending_bytes_ += mem_bytes_;
      mem_bytes_ = 0;
      pending_to_disk_ += take.size();
    }
    room_cv_.notify_all();
    int64_t dropped = 0;
    base::Error err;
    {
      std::lock_guard db(db_mu_);
      auto written = store_.Append(take, confirmed_up_to_.load(std::memory_order_acquire));
      if (!written.ok()) {
        err = written.error();
      } else {
        Metrics().stored.Inc(static_cast<uint64_t>(*written));
        auto trimmed = store_.TrimTo(config_.MaxBytes);
        if (!trimmed.ok()) {
          err = trimmed.error();
        } else {
          dropped = *trimmed;
        }
      }
      // Under both locks: the sender never sees the messages neither pending nor counted.
      std::lock_guard lock(mu_);
      disk_count_ = store_.count();
      disk_bytes_ = store_.bytes();
      pending_to_disk_ -= take.size();
      pending_bytes_ = 0;
      if (err) {
        // Nothing else can keep them: they are counted and logged as dropped.
        dropped += static_cast<int64_t>(take.size());
        disk_error_ = err;
      }
      drops_.pending += dropped;
      drops_.total += dropped;
    }
    if (dropped > 0) Metrics().dropped.Inc(static_cast<uint64_t>(dropped));
    take.clear();
    sender_cv_.notify_all();
  }

  void LogDrops() {
    int64_t n = 0, total = 0;
    base::Error disk_err;
    {
      std::lock_guard lock(mu_);
      if (!drops_.Due(Clock::now())) return;
      n = drops_.pending;
      total = drops_.total;
      drops_.pending = 0;
      disk_err = std::move(disk_error_);
      disk_error_ = {};
    }
    if (disk_err) {
      logger::Errorf("bus spool: %d messages dropped (%d in all): %v", n, total, disk_err);
    } else {
      logger::Errorf(
          "bus spool full (mq.spool.maxBytes %d): the %d oldest messages dropped (%d in all)",
          config_.MaxBytes, n, total);
    }
  }

  // ---- the sender -------------------------------------------------------------------------

  void SenderLoop(std::stop_token st) {
    auto retry = kRetryMin;
    Clock::time_point last_send{};
    while (!st.stop_requested()) {
      std::vector<Outgoing> batch;
      std::vector<uint64_t> seqs;
      std::vector<RecordPtr> taken;
      bool from_disk = false;
      {
        std::unique_lock lock(mu_);
        sender_idle_.store(true, std::memory_order_release);
        sender_cv_.wait(lock, st,
                        [&] { return !mem_.empty() || pending_to_disk_ > 0 || disk_count_ > 0; });
        sender_idle_.store(false, std::memory_order_release);
        if (st.stop_requested()) break;
        from_disk = pending_to_disk_ > 0 || disk_count_ > 0;
        if (!from_disk && mem_.size() < kBatchMessages) {
          // A send right after the last one waits for more messages to join it: a busy bus
          // gets batches instead of a hand-off, a write and a confirmation per message.
          const auto due = last_send + kLinger;
          if (Clock::now() < due) {
            sender_cv_.wait_until(lock, st, due, [&] { return mem_.size() >= kBatchMessages; });
            if (st.stop_requested()) break;
          }
          from_disk = pending_to_disk_ > 0 || disk_count_ > 0;
        }
        if (!from_disk) {
          // Only the pointers under the lock: a record does not change once appended, and
          // the writers appending meanwhile are not held while the batch is copied.
          int64_t bytes = 0;
          for (const auto& r : mem_) {
            if (taken.size() >= kBatchMessages ||
                (!taken.empty() && bytes + r->size > batch_bytes_))
              break;
            taken.push_back(r);
            bytes += r->size;
          }
        }
      }
      batch.reserve(taken.size());
      seqs.reserve(taken.size());
      for (const auto& r : taken) {
        batch.push_back(r->msg);
        seqs.push_back(r->seq);
      }
      taken.clear();
      if (!from_disk && batch.empty()) continue;  // the writer took them meanwhile
      if (from_disk) {
        base::Result<std::vector<Store::Row>> rows = std::vector<Store::Row>();
        {
          std::lock_guard db(db_mu_);
          rows = store_.Head(kBatchMessages, batch_bytes_);
        }
        if (!rows.ok() || rows->empty()) {
          // The writer is still committing (or the disk failed): look again shortly.
          std::unique_lock lock(mu_);
          sender_cv_.wait_for(lock, st, 10ms, [] { return false; });
          continue;
        }
        for (auto& row : *rows) {
          seqs.push_back(row.seq);
          batch.push_back(std::move(row.msg));
        }
      }
      batch_in_flight_.store(BatchBytes(batch), std::memory_order_relaxed);
      const auto start = Clock::now();
      last_send = start;
      Confirmed c = Send(batch);
      batch_in_flight_.store(0, std::memory_order_relaxed);
      size_t done = std::min(c.count, batch.size());
      if (c.refused && done < batch.size()) {
        ++refusals_.pending;
        ++refusals_.total;
        if (refusals_.Due(Clock::now())) {
          logger::Errorf(
              "bus spool: %d messages refused by the bus and dropped (%d in all), the last to %s: "
              "%v",
              refusals_.pending, refusals_.total, JoinParts(batch[done].parts, "/"), c.err);
          refusals_.pending = 0;
        }
        Metrics().dropped.Inc();
        ++done;  // leaves the spool with the confirmed ones
      }
      if (done > 0) Confirm(seqs[done - 1], from_disk ? static_cast<int64_t>(c.count) : 0);
      if (c.err && !c.refused) {
        OnFailure(c.err, start);
        {
          std::unique_lock lock(mu_);
          sender_cv_.wait_for(lock, st, retry, [] { return false; });
        }
        AddOutage();
        retry = std::min<std::chrono::milliseconds>(retry * 2, kRetryMax);
      } else {
        retry = kRetryMin;
        OnSuccess();
      }
      UpdateGauges();
    }
  }

  static int64_t BatchBytes(const std::vector<Outgoing>& batch) {
    int64_t n = 0;
    for (const auto& m : batch) n += SizeOf(m);
    return n;
  }

  Confirmed Send(const std::vector<Outgoing>& batch) {
    if (confirmed_) return confirmed_->PublishConfirmed(batch);
    // Any other client: one message at a time, each publish returning once the bus has it.
    Confirmed c;
    for (const Outgoing& m : batch) {
      base::Context ctx = base::Context::Background();
      if (m.has_exchange) ctx = WithExchange(ctx, m.exchange);
      if (base::Error err = inner_.mq->Publish(ctx, m.parts, m.body)) {
        c.err = err;
        return c;
      }
      ++c.count;
    }
    return c;
  }

  // Everything up to `seq` left the spool; `replayed` of them came from disk.
  void Confirm(uint64_t seq, int64_t replayed) {
    confirmed_up_to_.store(seq, std::memory_order_release);
    bool on_disk = false;
    {
      std::lock_guard lock(mu_);
      while (!mem_.empty() && mem_.front()->seq <= seq) {
        mem_bytes_ -= mem_.front()->size;
        mem_.pop_front();
      }
      on_disk = disk_count_ > 0 || pending_to_disk_ > 0;
    }
    room_cv_.notify_all();
    if (on_disk) {
      std::lock_guard db(db_mu_);
      if (base::Error err = store_.DeleteUpTo(seq)) {
        logger::Errorf("bus spool: %v", err);
      }
      std::lock_guard lock(mu_);
      disk_count_ = store_.count();
      disk_bytes_ = store_.bytes();
    }
    if (replayed > 0) Metrics().replayed.Inc(static_cast<uint64_t>(replayed));
  }

  void OnFailure(const base::Error& err, Clock::time_point start) {
    int64_t waiting = 0;
    {
      std::lock_guard lock(mu_);
      if (outage_) return;
      outage_ = true;
      writer_wake_ = true;
      outage_start_ = start;
      outage_accounted_ = start;
      stored_at_start_ = Metrics().stored.Value();
      waiting = static_cast<int64_t>(mem_.size() + pending_to_disk_) + disk_count_;
      draining_ = true;
    }
    writer_cv_.notify_one();
    logger::Warnf(
        "bus publish failed, %d messages kept in the spool until the bus takes them again: %v",
        waiting, err);
  }

  void AddOutage() {
    std::lock_guard lock(mu_);
    if (!outage_) return;
    auto now = Clock::now();
    outage_millis_ +=
        std::chrono::duration_cast<std::chrono::milliseconds>(now - outage_accounted_).count();
    outage_accounted_ = now;
    if (outage_millis_ >= 1000) {
      Metrics().outage_seconds.Inc(static_cast<uint64_t>(outage_millis_ / 1000));
      outage_millis_ %= 1000;
    }
  }

  void OnSuccess() {
    uint64_t stored = 0;
    Clock::duration lasted{};
    {
      std::lock_guard lock(mu_);
      if (outage_) {
        outage_ = false;
        outage_end_ = Clock::now();
      }
      if (!draining_ || disk_count_ > 0 || pending_to_disk_ > 0) return;
      draining_ = false;
      stored = Metrics().stored.Value() - stored_at_start_;
      lasted = outage_end_ - outage_start_;
    }
    logger::Warnf(
        "bus back after an outage of %s: %d messages were stored meanwhile, sent on in order",
        base::FormatDuration(std::chrono::duration_cast<base::Duration>(
            std::chrono::duration_cast<std::chrono::milliseconds>(lasted))),
        stored);
  }

  void UpdateGauges() {
    int64_t count = 0, bytes = 0, memory = 0;
    {
      std::lock_guard lock(mu_);
      count = static_cast<int64_t>(mem_.size() + pending_to_disk_) + disk_count_;
      memory = mem_bytes_ + pending_bytes_ + batch_in_flight_.load(std::memory_order_relaxed);
      bytes = mem_bytes_ + pending_bytes_ + disk_bytes_;
    }
    Metrics().messages.Set(count);
    Metrics().bytes.Set(bytes);
    Metrics().memory.Set(memory);
  }

  Client inner_;
  ConfirmedPublisher* const confirmed_;  // inner_'s, when it has that interface
  const SpoolConfig config_;
  const int64_t mem_limit_;    // bound of mem_ (and of a batch on its way to disk)
  const int64_t batch_bytes_;  // bound of a batch in the sender's hands

  std::mutex mu_;
  std::condition_variable_any sender_cv_, writer_cv_, room_cv_;
  std::deque<RecordPtr> mem_;   // guarded by mu_: not yet on disk, by sequence
  int64_t mem_bytes_ = 0;       // guarded by mu_
  uint64_t next_seq_ = 1;       // guarded by mu_
  size_t pending_to_disk_ = 0;  // guarded by mu_: taken from mem_, not yet committed
  int64_t pending_bytes_ = 0;   // guarded by mu_
  // Lock order: db_mu_ before mu_ (the store's figures are copied with both held).
  int64_t disk_count_ = 0;    // guarded by mu_
  int64_t disk_bytes_ = 0;    // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  bool writer_wake_ = false;  // guarded by mu_: the writer is wanted before its tick
  bool outage_ = false;       // guarded by mu_: the last send failed
  bool draining_ = false;     // guarded by mu_: an outage's messages are not all out yet
  Clock::time_point outage_start_, outage_end_, outage_accounted_;  // guarded by mu_
  int64_t outage_millis_ = 0;     // guarded by mu_: not yet counted in whole seconds
  uint64_t stored_at_start_ = 0;  // guarded by mu_
  RateLimitedLog drops_;          // guarded by mu_
  RateLimitedLog refusals_;       // the sender's own
  base::Error disk_error_;        // guarded by mu_
  std::atomic<bool> sender_idle_{false};
  std::atomic<int64_t> batch_in_flight_{0};
  // The highest sequence the bus confirmed: the writer does not store what is already out.
  std::atomic<uint64_t> confirmed_up_to_{0};

  std::mutex db_mu_;
  Store store_;  // guarded by db_mu_

  std::once_flag close_once_;
  std::jthread writer_, sender_;
};

// A bus that could not be reached at start. Until a dial succeeds, sends fail (so the spool
// stores what it is given) and subscriptions and callbacks are kept; afterwards everything
// goes to the client the dial returned.
class Redialing final : public MQ, public ConfirmedPublisher {
 public:
  using Dial = std::function<base::Result<Client>()>;
  Redialing(Dial dial, base::Error first) : dial_(std::move(dial)), first_(std::move(first)) {}
  ~Redialing() override { Close(); }

  void Start() {
    dialer_ = std::jthread([this](std::stop_token st) {
      base::NameThisThread("bus-dial");
      DialLoop(st);
    });
  }

  // Ends the dialing (an attempt under way is waited for) and closes the client, if any.
  void Close() {
    std::call_once(close_once_, [this] {
      dialer_.request_stop();
      if (dialer_.joinable()) dialer_.join();
      std::function<void()> close;
      {
        std::lock_guard lock(mu_);
        close = inner_.close;
      }
      if (close) close();
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::shared_ptr<MQ> inner;
    {
      std::lock_guard lock(mu_);
      inner = inner_.mq;
      if (!inner) callbacks_.push_back(cb);
    }
    if (inner) {
      inner->Callback(std::move(cb));
    } else if (base::Error err = cb->Lost(*this)) {
      logger::Errorf("lost callback err, %s", err);
    }
  }

  base::Error Consume(const base::Context& ctx, const std::vector<std::string>& parts, int split,
                      Handler handler) override {
    std::shared_ptr<MQ> inner;
    {
      std::lock_guard lock(mu_);
      inner = inner_.mq;
      if (!inner) {
        consumes_.push_back(Consumption{ctx, parts, split, std::move(handler)});
        return {};
      }
    }
    return inner->Consume(ctx, parts, split, std::move(handler));
  }

  base::Error UnSubscription(const base::Context& ctx,
                             const std::vector<std::string>& parts) override {
    std::shared_ptr<MQ> inner;
    {
      std::lock_guard lock(mu_);
      inner = inner_.mq;
      if (!inner) {
        std::erase_if(consumes_, [&](const Consumption& c) { return c.parts == parts; });
        return {};
      }
    }
    return inner->UnSubscription(ctx, parts);
  }

  base::Error Publish(const base::Context& ctx, const std::vector<std::string>& parts,
                      std::string_view body) override {
    std::shared_ptr<MQ> inner = Inner();
    if (!inner) return NotYet();
    return inner->Publish(ctx, parts, body);
  }

  Confirmed PublishConfirmed(std::span<const Outgoing> batch) override {
    std::shared_ptr<MQ> inner = Inner();
    Confirmed c;
    if (!inner) {
      c.err = NotYet();
      return c;
    }
    if (auto* confirmed = dynamic_cast<ConfirmedPublisher*>(inner.get()))
      return confirmed->PublishConfirmed(batch);
    for (const Outgoing& m : batch) {
      base::Context ctx = base::Context::Background();
      if (m.has_exchange) ctx = WithExchange(ctx, m.exchange);
      if (base::Error err = inner->Publish(ctx, m.parts, m.body)) {
        c.err = err;
        return c;
      }
      ++c.count;
    }
    return c;
  }

 private:
  struct Consumption {
    base::Context ctx;
    std::vector<std::string> parts;
    int split;
    Handler handler;
  };

  std::shared_ptr<MQ> Inner() {
    std::lock_guard lock(mu_);
    return inner_.mq;
  }

  base::Error NotYet() const { return base::Errorf("bus not reached yet: %v", first_); }

  void DialLoop(std::stop_token st) {
    std::mutex wait_mu;
    std::condition_variable_any wait_cv;
    auto backoff = kDialFirst;
    while (true) {
      {
        std::unique_lock lock(wait_mu);
        if (wait_cv.wait_for(lock, st, backoff, [] { return false; }) || st.stop_requested())
          return;
      }
      auto client = dial_();
      if (!client.ok()) {
        logger::Debugf("bus still not reached (next try in %s): %v",
                       base::FormatDuration(std::chrono::duration_cast<base::Duration>(
                           std::min<std::chrono::milliseconds>(backoff * 2, kDialMax))),
                       client.error());
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kDialMax);
        continue;
      }
      if (st.stop_requested()) {
        if (client->close) client->close();
        return;
      }
      Adopt(std::move(client).value());
      return;
    }
  }

  // Hands over to the client that was reached: what was waiting for it first, then the sends.
  void Adopt(Client client) {
    std::vector<std::shared_ptr<mq::Callback>> callbacks;
    std::vector<Consumption> consumes;
    {
      // In one step: a callback or subscription arriving meanwhile goes straight to the client.
      std::lock_guard lock(mu_);
      callbacks.swap(callbacks_);
      consumes.swap(consumes_);
      inner_ = client;
    }
    for (const auto& cb : callbacks) client.mq->Callback(cb);
    for (auto& c : consumes) {
      if (base::Error err = client.mq->Consume(c.ctx, c.parts, c.split, std::move(c.handler)))
        logger::Errorf("bus subscription %s after the bus was reached: %v", JoinParts(c.parts, "/"),
                       err);
    }
    logger::Infof("bus reached: the messages kept meanwhile are sent on in order");
    for (const auto& cb : callbacks) {
      if (base::Error err = cb->Connect(*client.mq))
        logger::Errorf("connect callback err, %s", err);
    }
  }

  static constexpr std::chrono::milliseconds kDialFirst{1000};
  static constexpr std::chrono::milliseconds kDialMax{30000};

  const Dial dial_;
  const base::Error first_;
  std::mutex mu_;
  Client inner_;                                          // guarded by mu_: none until reached
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by mu_: until reached
  std::vector<Consumption> consumes_;                     // guarded by mu_: until reached
  std::once_flag close_once_;
  std::jthread dialer_;
};

base::Result<Client> Spooled(Client inner, const SpoolConfig& config) {
  auto spool = std::make_shared<Spool>(std::move(inner), config);
  if (base::Error err = spool->Open()) {
    spool->Close();
    return err;
  }
  return Client{spool, [spool] { spool->Close(); }};
}

}  // namespace

const base::Error& ErrBusUnreachable() {
  static const base::Error err = base::NewError("bus unreachable");
  return err;
}

base::Error CheckSpoolConfig(const SpoolConfig& config) {
  if (config.Path.empty()) {
    return base::NewError("mq.spool.path \"\": a directory is needed when mq.spool.enable is true");
  }
  if (config.MaxBytes <= 0) {
    return base::Errorf("mq.spool.maxBytes %d: must be more than 0", config.MaxBytes);
  }
  if (config.MemoryBytes <= 0) {
    return base::Errorf("mq.spool.memoryBytes %d: must be more than 0", config.MemoryBytes);
  }
  return {};
}

base::Result<Client> NewSpooled(Client inner, const SpoolConfig& config) {
  if (base::Error err = CheckSpoolConfig(config)) {
    if (inner.close) inner.close();
    return err;
  }
  return Spooled(std::move(inner), config);
}

base::Result<Client> NewSpooledDialing(std::function<base::Result<Client>()> dial,
                                       base::Error first, const SpoolConfig& config) {
  if (base::Error err = CheckSpoolConfig(config)) return err;
  auto bus = std::make_shared<Redialing>(std::move(dial), std::move(first));
  auto spooled = Spooled(Client{bus, [bus] { bus->Close(); }}, config);
  // Dialing starts only once the spool is there to take what is published meanwhile.
  if (spooled.ok()) bus->Start();
  return spooled;
}

}  // namespace sdk::conn::mq
