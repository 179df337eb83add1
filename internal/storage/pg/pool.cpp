#include "internal/storage/pg/pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "internal/storage/pg/placeholders.h"

namespace tester::storage::pg {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one wait on a socket lasts before the call context is looked at again.
constexpr std::chrono::milliseconds kPollStep{10};
// How long a cancelled statement may take to end before its connection is given up.
constexpr std::chrono::seconds kCancelDrain{5};
// Statement texts kept prepared per connection; texts beyond this run unprepared.
constexpr size_t kMaxPrepared = 256;

std::string TrimMessage(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v != nullptr ? v : "";
}

// The poll timeout: one step, or less when the context's deadline comes sooner.
int PollTimeout(const Context& ctx) {
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPollStep);
  if (auto deadline = ctx.Deadline()) {
    const auto left = *deadline - Context::Clock::now();
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (leftMs < timeout) timeout = std::max(leftMs, std::chrono::milliseconds(0));
  }
  return static_cast<int>(timeout.count());
}

}  // namespace

// One libpq connection, non-blocking, with its cache of prepared statements. Used by one
// thread at a time (the pool hands it out exclusively).
class Conn {
 public:
  static errors::Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  // A statement with parameters (extended protocol), prepared once per text if asked.
  errors::Result<Rows> Run(const Context& ctx, const std::string& sql, const std::vector<Arg>& args,
                           bool prepare, bool retried = false);
  // A statement without parameters (simple protocol).
  errors::Result<Rows> Simple(const Context& ctx, const char* sql);

  // The thread that gave the connection back to the pool last.
  std::thread::id lastUser;

  // Fit to go back to the pool: not broken and outside any transaction.
  bool Usable() const {
    return !broken_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }
  // For a connection that sat idle in the pool: reads whatever arrived meanwhile (a server
  // that went away closes the socket, after a termination notice) and tells whether the
  // connection is still usable.
  bool AliveWhileIdle() {
    // A server that ends the session sends a notice and then closes the socket; the close
    // may only show on the read after the one that took the notice.
    for (int reads = 0; reads < 4 && Usable(); ++reads) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int n = ::poll(&p, 1, 0);
      if (n == 0 || (n < 0 && errno == EINTR)) break;
      if (n < 0 || PQconsumeInput(conn_) == 0) return false;
    }
    return Usable();
  }

 private:
  explicit Conn(PGconn* conn) : conn_(conn) {}

  errors::Result<Rows> Await(const Context& ctx);
  errors::Err ConnError() {
    broken_ = true;
    std::string msg = TrimMessage(PQerrorMessage(conn_));
    return errors::New(msg.empty() ? "pg: connection failed" : msg);
  }
  errors::Err ResultError(const PGresult* r);
  void SendCancel() {
    char buf[256];
    if (cancel_ == nullptr || PQcancel(cancel_, buf, sizeof buf) == 0) broken_ = true;
  }

  PGconn* conn_;
  PGcancel* cancel_ = nullptr;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
  std::uint64_t nextStatement_ = 0;
};

errors::Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& dsn) {
  if (auto err = ctx.Err()) return {nullptr, err};
  PGconn* raw = PQconnectStart(dsn.c_str());
  if (raw == nullptr) return {nullptr, errors::New("pg: out of memory")};
  std::unique_ptr<Conn> c(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) return {nullptr, c->ConnError()};

  // libpq's connection state machine: wait for what the last step asked for, step again.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return {nullptr, c->ConnError()};
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    for (;;) {
      pollfd p{PQsocket(raw), events, 0};
      const int n = ::poll(&p, 1, PollTimeout(ctx));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) {
        return {nullptr, errors::New(std::string("pg: poll: ") + std::strerror(errno))};
      }
      if (auto err = ctx.Err()) return {nullptr, err};
    }
    st = PQconnectPoll(raw);
  }

  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(raw, 1) != 0) return {nullptr, c->ConnError()};
  c->cancel_ = PQgetCancel(raw);
  // Timestamps are parsed in the ISO form; a server configured otherwise is told so once.
  if (const char* ds = PQparameterStatus(raw, "DateStyle");
      ds != nullptr && std::strncmp(ds, "ISO", 3) != 0) {
    if (auto r = c->Simple(ctx, "SET DateStyle = ISO"); r.err) return {nullptr, r.err};
  }
  return {std::move(c), nullptr};
}

errors::Err Conn::ResultError(const PGresult* r) {
  const char* sqlstate = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (sqlstate == nullptr) {
    // Made by libpq itself: the connection is gone or the protocol broke.
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    std::string msg = TrimMessage(PQresultErrorMessage(r));
    if (msg.empty()) return ConnError();
    broken_ = true;
    return errors::New(msg);
  }
  ServerError::Fields f;
  f.severity = Field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (f.severity.empty()) f.severity = Field(r, PG_DIAG_SEVERITY);
  f.sqlstate = sqlstate;
  f.message = Field(r, PG_DIAG_MESSAGE_PRIMARY);
  f.detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
  f.hint = Field(r, PG_DIAG_MESSAGE_HINT);
  f.position = Field(r, PG_DIAG_STATEMENT_POSITION);
  f.internalPosition = Field(r, PG_DIAG_INTERNAL_POSITION);
  f.internalQuery = Field(r, PG_DIAG_INTERNAL_QUERY);
  f.where = Field(r, PG_DIAG_CONTEXT);
  f.schema = Field(r, PG_DIAG_SCHEMA_NAME);
  f.table = Field(r, PG_DIAG_TABLE_NAME);
  f.column = Field(r, PG_DIAG_COLUMN_NAME);
  f.dataType = Field(r, PG_DIAG_DATATYPE_NAME);
  f.constraint = Field(r, PG_DIAG_CONSTRAINT_NAME);
  f.sourceFile = Field(r, PG_DIAG_SOURCE_FILE);
  f.sourceLine = Field(r, PG_DIAG_SOURCE_LINE);
  f.sourceFunction = Field(r, PG_DIAG_SOURCE_FUNCTION);
  // After FATAL or PANIC the server ends the session.
  if (f.severity == "FATAL" || f.severity == "PANIC") broken_ = true;
  return errors::Err(std::make_shared<ServerError>(std::move(f)));
}

errors::Result<Rows> Conn::Await(const Context& ctx) {
  errors::Err ctxErr;  // set once the context is done and a cancel was sent
  SteadyClock::time_point drainUntil;
  // Looks at the context between waits; true when a cancelled statement took too long.
  auto giveUp = [&]() {
    if (!ctxErr) {
      if (auto err = ctx.Err()) {
        ctxErr = err;
        SendCancel();
        drainUntil = SteadyClock::now() + kCancelDrain;
        return broken_;  // no cancel could be sent: the connection is given up at once
      }
      return false;
    }
    if (SteadyClock::now() > drainUntil) {
      broken_ = true;
      return true;
    }
    return false;
  };
  auto timeout = [&] { return ctxErr ? static_cast<int>(kPollStep.count()) : PollTimeout(ctx); };

  for (;;) {
    const int f = PQflush(conn_);
    if (f < 0) return {Rows(), ConnError()};
    if (f == 0) break;
    pollfd p{PQsocket(conn_), POLLIN | POLLOUT, 0};
    const int n = ::poll(&p, 1, timeout());
    if (n > 0 && (p.revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) {
      return {Rows(), ConnError()};
    }
    if (giveUp()) return {Rows(), ctxErr};
  }

  Rows last;
  errors::Err stmtErr;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int n = ::poll(&p, 1, timeout());
      if (n < 0 && errno != EINTR) {
        broken_ = true;
        return {Rows(), errors::New(std::string("pg: poll: ") + std::strerror(errno))};
      }
      if (n > 0 && PQconsumeInput(conn_) == 0) return {Rows(), ConnError()};
      if (giveUp()) return {Rows(), ctxErr};
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!stmtErr) {
          last = Rows(r);
        } else {
          PQclear(r);
        }
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(r);
        broken_ = true;
        return {Rows(), errors::New("pg: COPY is not supported")};
      default:
        if (!stmtErr) stmtErr = ResultError(r);
        PQclear(r);
        break;
    }
  }
  if (ctxErr) return {Rows(), ctxErr};
  if (stmtErr) return {Rows(), stmtErr};
  return {std::move(last), nullptr};
}

errors::Result<Rows> Conn::Simple(const Context& ctx, const char* sql) {
  if (auto err = ctx.Err()) return {Rows(), err};
  if (PQsendQuery(conn_, sql) == 0) return {Rows(), ConnError()};
  return Await(ctx);
}

errors::Result<Rows> Conn::Run(const Context& ctx, const std::string& sql,
                               const std::vector<Arg>& args, bool prepare, bool retried) {
  if (auto err = ctx.Err()) return {Rows(), err};
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const Arg& a : args) values.push_back(a.text() ? a.text()->c_str() : nullptr);
  const int n = static_cast<int>(values.size());

  auto it = prepared_.end();
  if (prepare) {
    it = prepared_.find(sql);
    if (it == prepared_.end() && prepared_.size() < kMaxPrepared) {
      const std::string name = "tester_" + std::to_string(++nextStatement_);
      if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr) == 0) {
        return {Rows(), ConnError()};
      }
      if (auto r = Await(ctx); r.err) return r;
      it = prepared_.emplace(sql, name).first;
    }
  }
  if (it != prepared_.end()) {
    if (PQsendQueryPrepared(conn_, it->second.c_str(), n, values.data(), nullptr, nullptr, 0) ==
        0) {
      return {Rows(), ConnError()};
    }
    auto r = Await(ctx);
    // A table changed under a prepared statement ("cached plan must not change result
    // type"): forget it, and outside a transaction run the statement afresh once.
    if (const auto* se = errors::Find<ServerError>(r.err);
        se != nullptr && se->sqlstate() == "0A000") {
      prepared_.erase(it);
      if (!retried && Usable()) return Run(ctx, sql, args, prepare, true);
    }
    return r;
  }
  if (PQsendQueryParams(conn_, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0) == 0) {
    return {Rows(), ConnError()};
  }
  return Await(ctx);
}

// ---- Pool ----

errors::Result<std::shared_ptr<Pool>> Pool::Open(std::string dsn, Options options) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = TrimMessage(errmsg);
    if (errmsg != nullptr) PQfreemem(errmsg);
    return {nullptr, errors::New(msg.empty() ? "pg: cannot parse connection string" : msg)};
  }
  PQconninfoFree(opts);
  return {std::shared_ptr<Pool>(new Pool(std::move(dsn), options)), nullptr};
}

Pool::Pool(std::string dsn, Options options) : dsn_(std::move(dsn)), options_(options) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  closed_.store(true, std::memory_order_release);
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  open_.fetch_sub(static_cast<int>(idle.size()));
  idle.clear();  // PQfinish outside the lock
}

Pool::Stats Pool::GetStats() const {
  Stats s;
  s.open = open_.load();
  s.opened = opened_.load();
  std::lock_guard lock(mu_);
  s.idle = static_cast<int>(idle_.size());
  return s;
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire(const Context& ctx) {
  if (closed()) return {nullptr, ErrPoolClosed};
  if (auto err = ctx.Err()) return {nullptr, err};
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      if (closed()) return {nullptr, ErrPoolClosed};
      if (idle_.empty()) break;
      // Prefer the connection this thread gave back last: a thread that keeps talking to
      // the same server process wakes and is woken on warm CPUs, which shows at high
      // concurrency.
      const auto self = std::this_thread::get_id();
      size_t pick = idle_.size() - 1;
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i]->lastUser == self) {
          pick = i;
          break;
        }
      }
      c = std::move(idle_[pick]);
      idle_[pick] = std::move(idle_.back());
      idle_.pop_back();
    }
    if (c->AliveWhileIdle()) return {std::move(c), nullptr};
    open_.fetch_sub(1);  // dead while idle: dropped
  }
  auto r = Conn::Connect(ctx, dsn_);
  if (r.err) return r;
  open_.fetch_add(1);
  opened_.fetch_add(1);
  return r;
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (conn->Usable() && !closed()) {
    conn->lastUser = std::this_thread::get_id();
    std::lock_guard lock(mu_);
    if (!closed()) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  open_.fetch_sub(1);
  conn.reset();
}

errors::Err Pool::Ping(const Context& ctx) {
  auto c = Acquire(ctx);
  if (c.err) return c.err;
  auto r = c.value->Simple(ctx, "");
  Release(std::move(c.value));
  return r.err;
}

errors::Result<Rows> Pool::Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  auto rw = RewritePlaceholders(sql);
  if (static_cast<size_t>(rw.params) != args.size()) {
    return {Rows(),
            errors::New("pg: statement has " + std::to_string(rw.params) + " placeholders but " +
                        std::to_string(args.size()) + " arguments were given")};
  }
  auto c = Acquire(ctx);
  if (c.err) return {Rows(), c.err};
  auto r = c.value->Run(ctx, rw.sql, args, options_.prepareStatements);
  Release(std::move(c.value));
  return r;
}

errors::Result<std::unique_ptr<Tx>> Pool::Begin() {
  const Context background;
  auto c = Acquire(background);
  if (c.err) return {nullptr, c.err};
  if (auto r = c.value->Simple(background, "BEGIN"); r.err) {
    Release(std::move(c.value));
    return {nullptr, r.err};
  }
  return {std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(c.value))), nullptr};
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

errors::Result<Rows> Tx::Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  if (!conn_) return {Rows(), ErrTxDone};
  if (pool_->closed()) return {Rows(), ErrPoolClosed};
  auto rw = RewritePlaceholders(sql);
  if (static_cast<size_t>(rw.params) != args.size()) {
    return {Rows(),
            errors::New("pg: statement has " + std::to_string(rw.params) + " placeholders but " +
                        std::to_string(args.size()) + " arguments were given")};
  }
  return conn_->Run(ctx, rw.sql, args, pool_->options_.prepareStatements);
}

errors::Err Tx::Finish(std::string_view command) {
  if (!conn_) return ErrTxDone;
  auto r = conn_->Simple(Context(), std::string(command).c_str());
  pool_->Release(std::move(conn_));
  if (r.err) return r.err;
  if (command == "COMMIT" && r.value.CommandTag() == "ROLLBACK") {
    return errors::New("pg: commit failed: the transaction had failed and was rolled back");
  }
  return nullptr;
}

errors::Err Tx::Commit() { return Finish("COMMIT"); }

errors::Err Tx::Rollback() { return Finish("ROLLBACK"); }

}  // namespace tester::storage::pg
