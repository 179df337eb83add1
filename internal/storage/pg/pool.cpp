#include "internal/storage/pg/pool.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/storage/pg/placeholders.h"

namespace tester::storage::pg {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one wait on a socket lasts before the call context is looked at again.
constexpr std::chrono::milliseconds kPollStep{10};
// How long the call whose statement was cancelled waits for it to end; the rest of the
// drain happens in the background.
constexpr std::chrono::milliseconds kCancelGrace{250};
// read_only_sql_transaction: the server refuses writes.
constexpr char kReadOnlySqlState[] = "25006";
// The largest COPY data message sent.
constexpr std::size_t kCopyMessageBytes = 64 << 10;
// Statement texts kept prepared per connection; texts beyond this run unprepared.
constexpr size_t kMaxPrepared = 256;

std::atomic<int> cancelsInFlight{0};
std::atomic<std::int64_t> cancelsSent{0};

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

// The context's deadline on the steady clock; far away when it has none.
SteadyClock::time_point SteadyDeadline(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return SteadyClock::time_point::max();
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(*deadline - Context::Clock::now());
}

// libpq's connect_timeout for conn, as libpq's own blocking connect reads it: from the
// connection string or PGCONNECT_TIMEOUT; zero or less is none, and less than 2 s is 2 s.
errors::Result<std::chrono::seconds> ConnectTimeout(PGconn* conn) {
  PQconninfoOption* opts = PQconninfo(conn);
  if (opts == nullptr) return {std::chrono::seconds(0), errors::New("pg: out of memory")};
  std::string value;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(opts);
  if (value.empty()) return {std::chrono::seconds(0), nullptr};
  std::int64_t v = 0;
  size_t start = value.find_first_not_of(' ');
  size_t stop = value.find_last_not_of(' ');
  auto [end, ec] = start == std::string::npos
                       ? std::from_chars_result{value.data(), std::errc::invalid_argument}
                       : std::from_chars(value.data() + start, value.data() + stop + 1, v);
  if (ec != std::errc() || end != value.data() + stop + 1 || v > INT32_MAX) {
    return {std::chrono::seconds(0), errors::New("invalid integer value \"" + value +
                                                 "\" for connection option \"connect_timeout\"")};
  }
  if (v <= 0) return {std::chrono::seconds(0), nullptr};
  return {std::chrono::seconds(std::max<std::int64_t>(v, 2)), nullptr};
}

// libpq's message of a failed connect, with what it says of each attempt that ran out of
// time (named by the start of its line in cut) replaced by "timeout expired", as libpq's own
// blocking connect reports it.
std::string WithTimeouts(const char* libpqMessage, const std::vector<std::string>& cut) {
  std::string out;
  bool skipping = false;  // inside the detail lines of a replaced attempt
  std::string_view rest = libpqMessage != nullptr ? libpqMessage : "";
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (skipping && line.starts_with('\t')) continue;
    skipping = false;
    for (const std::string& prefix : cut) {
      if (line.starts_with(prefix)) {
        if (!out.empty()) out += '\n';
        out += prefix + "timeout expired";
        skipping = true;
        break;
      }
    }
    if (skipping) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  // A cut attempt that libpq did not report at all still shows.
  for (const std::string& prefix : cut) {
    if (out.find(prefix) == std::string::npos) {
      out = prefix + "timeout expired" + (out.empty() ? "" : "\n" + out);
    }
  }
  return TrimMessage(out.c_str());
}

// One cancel request, shared by the connection and the thread that sends it.
struct CancelRequest {
  enum Outcome { kPending, kDelivered, kFailed };
  std::atomic<int> outcome{kPending};
};

}  // namespace

// What a statement does when its context ends before its answer: ask the server to cancel
// it and drain the connection (statements), or drop the connection (a transaction's control
// statements, which must not linger).
enum class OnDone { Cancel, Discard };

// One libpq connection, non-blocking, with its cache of prepared statements. Used by one
// thread at a time (the pool hands it out exclusively).
class Conn {
 public:
  static errors::Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { PQfinish(conn_); }

  // A statement with parameters (extended protocol), prepared once per text if asked.
  errors::Result<Rows> Run(const Context& ctx, const std::string& sql, const std::vector<Arg>& args,
                           bool prepare, ResultFormat format, bool retried = false);
  // A statement without parameters (simple protocol).
  errors::Result<Rows> Simple(const Context& ctx, const char* sql, OnDone onDone = OnDone::Cancel);

  // Marks the connection for closing when it is given back.
  void Discard() { broken_ = true; }
  // COPY ... FROM STDIN: starts it, sends data, ends it. Any failure, or the end of ctx, in
  // the middle of a copy gives the connection up (see Tx::CopyFrom).
  errors::Err StartCopy(const Context& ctx, const char* sql);
  errors::Err PutCopy(const Context& ctx, std::string_view data);
  errors::Result<Rows> EndCopy(const Context& ctx);

  // The thread that gave the connection back to the pool last, and when.
  std::thread::id lastUser;
  SteadyClock::time_point idleSince;

  // Fit to go back to the pool: not broken, no cancelled statement pending, outside any
  // transaction.
  bool Usable() const {
    return !broken_ && !cancel_ && !copying_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }
  // Inside COPY FROM STDIN.
  bool Copying() const { return copying_; }
  // A statement was cancelled and has not been drained yet.
  bool Cancelling() const { return cancel_ != nullptr; }
  // Whether the last request left the client whole (the server may have acted on it).
  bool RequestSent() const { return requestSent_; }
  // Waits, until `until` or the end of ctx at the latest, for a cancelled statement to end
  // and its cancel request to be delivered. True when the connection is clean; false when it
  // is still cancelling, or broken once kCancelDrain has passed since the cancel.
  bool Settle(const Context& ctx, SteadyClock::time_point until);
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

  // Ready for a new request: a cancelled statement drained (within ctx), not broken.
  errors::Err Ready(const Context& ctx);
  // Sends what is queued and reads the statement's results; with copyIn, a COPY FROM STDIN
  // that has started is a success (and the connection is then copying).
  errors::Result<Rows> Await(const Context& ctx, OnDone onDone = OnDone::Cancel,
                             bool copyIn = false);
  // Sends what libpq has queued, within ctx; a failure gives the connection up.
  errors::Err FlushCopy(const Context& ctx);
  // The context ended while a request was under way.
  errors::Result<Rows> Abandon(errors::Err ctxErr, OnDone onDone);
  errors::Err ConnError() {
    broken_ = true;
    std::string msg = TrimMessage(PQerrorMessage(conn_));
    return errors::New(msg.empty() ? "pg: connection failed" : msg);
  }
  errors::Err ResultError(const PGresult* r);
  // Asks the server, from a thread of its own, to cancel the running statement; marks the
  // connection broken when no request can be sent.
  void StartCancel();

  PGconn* conn_;
  bool broken_ = false;
  bool requestSent_ = false;
  bool copying_ = false;                   // inside COPY FROM STDIN
  std::shared_ptr<CancelRequest> cancel_;  // set while a cancelled statement is undrained
  SteadyClock::time_point settleBy_;       // when the drain of that statement gives up
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
  std::uint64_t nextStatement_ = 0;
};

errors::Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& dsn) {
  if (auto err = ctx.Err()) return {nullptr, err};
  PGconn* raw = PQconnectStart(dsn.c_str());
  if (raw == nullptr) return {nullptr, errors::New("pg: out of memory")};
  std::unique_ptr<Conn> c(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) return {nullptr, c->ConnError()};
  auto connectTimeout = ConnectTimeout(raw);
  if (connectTimeout.err) return {nullptr, connectTimeout.err};
  const auto timeout = connectTimeout.value;

  // libpq's connection state machine: wait for what the last step asked for, step again.
  // connect_timeout bounds each attempt, as in libpq: a new socket or another host starts
  // the clock again. An attempt that runs out of time has its socket shut down, which fails
  // it: a connect still under way then goes on to the next address or host, if there is one,
  // as libpq's own blocking connect would.
  struct Attempt {
    int socket;
    std::string host, port;
    bool operator==(const Attempt&) const = default;
  };
  auto attempt = [raw] {
    const char* host = PQhost(raw);
    const char* port = PQport(raw);
    return Attempt{PQsocket(raw), host != nullptr ? host : "", port != nullptr ? port : ""};
  };
  auto clock = [&timeout] {
    return timeout.count() > 0 ? SteadyClock::now() + timeout : SteadyClock::time_point::max();
  };
  Attempt current = attempt();
  SteadyClock::time_point attemptEnds = clock();
  bool cutShort = false;         // the current attempt ran out of time
  std::vector<std::string> cut;  // the attempts that did, as libpq's messages name them
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      if (!cut.empty()) return {nullptr, errors::New(WithTimeouts(PQerrorMessage(raw), cut))};
      return {nullptr, c->ConnError()};
    }
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    for (;;) {
      pollfd p{PQsocket(raw), events, 0};
      const int n = ::poll(&p, 1, PollTimeout(ctx));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) {
        return {nullptr, errors::New(std::string("pg: poll: ") + std::strerror(errno))};
      }
      if (auto err = ctx.Err()) return {nullptr, err};
      if (SteadyClock::now() >= attemptEnds) {
        ::shutdown(PQsocket(raw), SHUT_RDWR);
        cutShort = true;
        cut.push_back("connection to server at \"" + current.host + "\", port " + current.port +
                      " failed: ");
        break;
      }
    }
    const bool wasCut = std::exchange(cutShort, false);
    st = PQconnectPoll(raw);
    if (st == PGRES_POLLING_FAILED) continue;
    if (Attempt now = attempt(); wasCut || !(now == current)) {
      // A cut attempt cannot go on: libpq has begun another one, even on a reused socket
      // number.
      current = std::move(now);
      attemptEnds = clock();
    }
  }

  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(raw, 1) != 0) return {nullptr, c->ConnError()};
  // Timestamps are parsed in the ISO form; a server configured otherwise is told so once.
  if (const char* ds = PQparameterStatus(raw, "DateStyle");
      ds != nullptr && std::strncmp(ds, "ISO", 3) != 0) {
    if (auto r = c->Simple(ctx, "SET DateStyle = ISO"); r.err) return {nullptr, r.err};
  }
  return {std::move(c), nullptr};
}

void Conn::StartCancel() {
  // Sent on a thread of its own: libpq's cancel connects and then waits for the server to
  // close the socket, without any time limit.
  if (cancelsInFlight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancelsInFlight.fetch_sub(1);
    broken_ = true;
    return;
  }
  cancelsSent.fetch_add(1, std::memory_order_relaxed);
  PGcancel* cancel = PQgetCancel(conn_);
  if (cancel == nullptr) {
    cancelsInFlight.fetch_sub(1);
    broken_ = true;
    return;
  }
  auto request = std::make_shared<CancelRequest>();
  try {
    std::thread([cancel, request] {
      char buf[256];
      const bool delivered = PQcancel(cancel, buf, sizeof buf) != 0;
      PQfreeCancel(cancel);
      request->outcome.store(delivered ? CancelRequest::kDelivered : CancelRequest::kFailed,
                             std::memory_order_release);
      cancelsInFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    cancelsInFlight.fetch_sub(1);
    broken_ = true;
    return;
  }
  cancel_ = std::move(request);
  settleBy_ = SteadyClock::now() + kCancelDrain;
}

bool Conn::Settle(const Context& ctx, SteadyClock::time_point until) {
  if (!cancel_) return !broken_;
  until = std::min({until, settleBy_, SteadyDeadline(ctx)});
  auto giveUp = [this] {
    broken_ = true;
    cancel_.reset();
    return false;
  };
  // The caller stops waiting; the connection is given up only once the drain's own bound
  // has passed, and otherwise stays cancelling for a later Settle.
  auto stopWaiting = [&] { return SteadyClock::now() >= settleBy_ ? giveUp() : false; };
  if (broken_) return giveUp();
  // Send what is left of the request, then read away whatever the statement still gives.
  for (;;) {
    const int f = PQflush(conn_);
    if (f < 0) return giveUp();
    if (f == 0 && PQisBusy(conn_) == 0) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) break;
      const ExecStatusType st = PQresultStatus(r);
      PQclear(r);
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) return giveUp();
      continue;
    }
    const auto now = SteadyClock::now();
    if (now >= until || ctx.Done()) return stopWaiting();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), 0};
    const int n =
        ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kPollStep.count())));
    if (n < 0 && errno != EINTR) return giveUp();
    if (n > 0 && (p.revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) return giveUp();
  }
  // The statement has ended; a cancel request still on its way could hit the next one.
  while (cancel_->outcome.load(std::memory_order_acquire) == CancelRequest::kPending) {
    if (SteadyClock::now() >= until || ctx.Done()) return stopWaiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (cancel_->outcome.load(std::memory_order_acquire) != CancelRequest::kDelivered) {
    return giveUp();
  }
  cancel_.reset();
  return !broken_;
}

errors::Err Conn::Ready(const Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (cancel_ && !Settle(ctx, SteadyClock::time_point::max())) {
    if (cancel_) {  // still cancelling: ctx ended first
      const errors::Err err = ctx.Err();
      return err ? err : ErrContextDeadlineExceeded;
    }
    return ErrCancelNotSettled;
  }
  if (broken_) return errors::New("pg: connection is broken");
  if (copying_) return errors::New("pg: a COPY is in progress on this connection");
  return nullptr;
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
  // After FATAL or PANIC the server ends the session. A server that refuses writes
  // ("cannot execute ... in a read-only transaction") is no longer the primary it was when
  // this connection chose it (target_session_attrs=read-write is checked at connect time
  // only): the connection goes, and the next one finds the primary of now.
  if (f.severity == "FATAL" || f.severity == "PANIC" || f.sqlstate == kReadOnlySqlState) {
    broken_ = true;
  }
  return errors::Err(std::make_shared<ServerError>(std::move(f)));
}

errors::Result<Rows> Conn::Abandon(errors::Err ctxErr, OnDone onDone) {
  if (onDone == OnDone::Discard) {
    broken_ = true;
    return {Rows(), ctxErr};
  }
  StartCancel();
  // On a healthy server the cancelled statement ends at once; the call waits for that a
  // moment, so that the connection goes straight back to the pool, and no longer.
  if (!broken_) (void)Settle(Context(), SteadyClock::now() + kCancelGrace);
  return {Rows(), ctxErr};
}

errors::Result<Rows> Conn::Await(const Context& ctx, OnDone onDone, bool copyIn) {
  requestSent_ = false;
  for (;;) {
    const int f = PQflush(conn_);
    if (f < 0) return {Rows(), ConnError()};
    if (f == 0) break;
    pollfd p{PQsocket(conn_), POLLIN | POLLOUT, 0};
    const int n = ::poll(&p, 1, PollTimeout(ctx));
    if (n > 0 && (p.revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) {
      return {Rows(), ConnError()};
    }
    if (auto err = ctx.Err()) return Abandon(err, onDone);
  }
  requestSent_ = true;

  Rows last;
  errors::Err stmtErr;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int n = ::poll(&p, 1, PollTimeout(ctx));
      if (n < 0 && errno != EINTR) {
        broken_ = true;
        return {Rows(), errors::New(std::string("pg: poll: ") + std::strerror(errno))};
      }
      if (n > 0 && PQconsumeInput(conn_) == 0) return {Rows(), ConnError()};
      if (PQisBusy(conn_) == 0) break;
      if (auto err = ctx.Err()) return Abandon(err, onDone);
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
        PQclear(r);
        if (copyIn && !stmtErr) {
          copying_ = true;
          return {Rows(), nullptr};
        }
        broken_ = true;
        return {Rows(), errors::New("pg: COPY FROM STDIN is supported through Tx::CopyFrom only")};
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
  if (stmtErr) return {Rows(), stmtErr};
  return {std::move(last), nullptr};
}

errors::Result<Rows> Conn::Simple(const Context& ctx, const char* sql, OnDone onDone) {
  requestSent_ = false;
  if (auto err = Ready(ctx)) return {Rows(), err};
  if (PQsendQuery(conn_, sql) == 0) return {Rows(), ConnError()};
  return Await(ctx, onDone);
}

errors::Err Conn::StartCopy(const Context& ctx, const char* sql) {
  requestSent_ = false;
  if (auto err = Ready(ctx)) return err;
  if (PQsendQuery(conn_, sql) == 0) return ConnError();
  auto r = Await(ctx, OnDone::Discard, /*copyIn=*/true);
  if (r.err) return r.err;
  if (!copying_) {
    broken_ = true;
    return errors::New("pg: the statement did not start a COPY FROM STDIN");
  }
  return nullptr;
}

errors::Err Conn::FlushCopy(const Context& ctx) {
  for (;;) {
    const int f = PQflush(conn_);
    if (f < 0) return ConnError();
    if (f == 0) return nullptr;
    pollfd p{PQsocket(conn_), POLLIN | POLLOUT, 0};
    const int n = ::poll(&p, 1, PollTimeout(ctx));
    if (n < 0 && errno != EINTR) {
      broken_ = true;
      return errors::New(std::string("pg: poll: ") + std::strerror(errno));
    }
    // The server may have answered early (an error): read it so that the send can go on.
    if (n > 0 && (p.revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) return ConnError();
    if (auto err = ctx.Err()) {
      broken_ = true;
      return err;
    }
  }
}

errors::Err Conn::PutCopy(const Context& ctx, std::string_view data) {
  if (!copying_ || broken_) return errors::New("pg: no COPY is in progress on this connection");
  if (auto err = ctx.Err()) {
    broken_ = true;
    return err;
  }
  // libpq keeps a whole message in its buffer (which never shrinks while the connection
  // lives): the data go in messages of kCopyMessageBytes, each sent before the next.
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kCopyMessageBytes);
    if (PQputCopyData(conn_, data.data(), static_cast<int>(take)) != 1) return ConnError();
    data.remove_prefix(take);
    if (errors::Err err = FlushCopy(ctx)) return err;
  }
  return nullptr;
}

errors::Result<Rows> Conn::EndCopy(const Context& ctx) {
  if (!copying_ || broken_) {
    return {Rows(), errors::New("pg: no COPY is in progress on this connection")};
  }
  if (PQputCopyEnd(conn_, nullptr) != 1) return {Rows(), ConnError()};
  copying_ = false;
  if (errors::Err err = FlushCopy(ctx)) return {Rows(), err};
  return Await(ctx, OnDone::Discard);
}

errors::Result<Rows> Conn::Run(const Context& ctx, const std::string& sql,
                               const std::vector<Arg>& args, bool prepare, ResultFormat format,
                               bool retried) {
  const int resultFormat = format == ResultFormat::Binary ? 1 : 0;
  requestSent_ = false;
  if (auto err = Ready(ctx)) return {Rows(), err};
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const Arg& a : args) values.push_back(a.text() ? a.text()->data() : nullptr);
  const int n = static_cast<int>(values.size());
  // Lengths and formats matter to libpq only for binary values; statements without any send
  // none, as text parameters always did.
  std::vector<int> lengths, formats;
  if (std::any_of(args.begin(), args.end(), [](const Arg& a) { return a.binary(); })) {
    lengths.reserve(args.size());
    formats.reserve(args.size());
    for (const Arg& a : args) {
      if (a.text() && a.text()->size() > static_cast<std::size_t>(INT_MAX)) {
        return {Rows(), errors::New("pg: a parameter of " + std::to_string(a.text()->size()) +
                                    " bytes is too large to send")};
      }
      lengths.push_back(a.text() ? static_cast<int>(a.text()->size()) : 0);
      formats.push_back(a.binary() ? 1 : 0);
    }
  }
  const int* lengthsPtr = lengths.empty() ? nullptr : lengths.data();
  const int* formatsPtr = formats.empty() ? nullptr : formats.data();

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
    if (PQsendQueryPrepared(conn_, it->second.c_str(), n, values.data(), lengthsPtr, formatsPtr,
                            resultFormat) == 0) {
      return {Rows(), ConnError()};
    }
    auto r = Await(ctx);
    // A table changed under a prepared statement ("cached plan must not change result
    // type"): forget it, and outside a transaction run the statement afresh once.
    if (const auto* se = errors::Find<ServerError>(r.err);
        se != nullptr && se->sqlstate() == "0A000") {
      prepared_.erase(it);
      if (!retried && Usable()) return Run(ctx, sql, args, prepare, format, true);
    }
    return r;
  }
  if (PQsendQueryParams(conn_, sql.c_str(), n, nullptr, values.data(), lengthsPtr, formatsPtr,
                        resultFormat) == 0) {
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
    sync::MutexLock lock(mu_);
    idle.swap(idle_);
    open_.fetch_sub(static_cast<int>(idle.size()));
  }
  released_.notify_all();
  idle.clear();  // PQfinish outside the lock
}

Pool::Stats Pool::GetStats() const {
  Stats s;
  s.open = open_.load();
  s.opened = opened_.load();
  s.waits = waits_.load(std::memory_order_relaxed);
  s.waitSeconds = static_cast<double>(waitNanos_.load(std::memory_order_relaxed)) / 1e9;
  {
    sync::MutexLock lock(failuresMu_);
    s.failedByClass = failedByClass_;
  }
  sync::MutexLock lock(mu_);
  s.idle = static_cast<int>(idle_.size());
  return s;
}

std::int64_t Pool::CancelsSent() { return cancelsSent.load(std::memory_order_relaxed); }

void Pool::noteFailure(const errors::Err& err) {
  const auto* server = errors::Find<ServerError>(err);
  if (server == nullptr || server->sqlstate().size() < 2) return;
  sync::MutexLock lock(failuresMu_);
  ++failedByClass_[server->sqlstate().substr(0, 2)];
}

Context Tx::Bounded(const Context& ctx) const { return pool_->TxBound(ctx); }

Context Pool::TxBound(const Context& ctx) const {
  if (options_.transactionTimeout.count() <= 0) return ctx;
  return ctx.WithDeadline(Context::Clock::now() + options_.transactionTimeout);
}

errors::Result<std::unique_ptr<Conn>> Pool::Acquire(const Context& ctx) {
  if (closed()) return {nullptr, ErrPoolClosed};
  if (auto err = ctx.Err()) return {nullptr, err};
  // A wait under the cap is counted with its time, however it ends.
  bool waited = false;
  SteadyClock::time_point waitStart;
  struct CountWait {
    std::atomic<std::int64_t>& nanos;
    const bool& waited;
    const SteadyClock::time_point& start;
    ~CountWait() {
      if (!waited) return;
      nanos.fetch_add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count(),
          std::memory_order_relaxed);
    }
  } countWait{waitNanos_, waited, waitStart};
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      sync::UniqueLock lock(mu_);
      for (;;) {
        if (closed()) return {nullptr, ErrPoolClosed};
        if (!idle_.empty()) break;
        if (options_.maxConns <= 0 || open_.load() < options_.maxConns) {
          open_.fetch_add(1);  // this slot is ours while we connect
          lock.unlock();
          auto r = Conn::Connect(ctx, dsn_);
          if (!r.err && !options_.onConnect.empty()) {
            if (auto set = r.value->Simple(ctx, options_.onConnect.c_str()); set.err) {
              r = {nullptr, set.err};
            }
          }
          if (r.err) {
            Forget();
            return r;
          }
          opened_.fetch_add(1);
          return r;
        }
        // At the cap: wait for a connection to come back, within the context.
        if (auto err = ctx.Err()) return {nullptr, err};
        if (!waited) {
          waited = true;
          waitStart = SteadyClock::now();
          waits_.fetch_add(1, std::memory_order_relaxed);
        }
        released_.wait_for(lock, std::chrono::milliseconds(PollTimeout(ctx)));
      }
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
    c.reset();
    Forget();  // dead while idle: dropped
  }
}

void Pool::Forget() {
  {
    sync::MutexLock lock(mu_);
    open_.fetch_sub(1);
  }
  released_.notify_one();
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (conn->Cancelling()) {
    // Its statement was cancelled and has not ended yet: drained in the background, so
    // that the call need not wait, and given back (or discarded) from there.
    try {
      std::thread([pool = weak_from_this(), c = conn.get()] {
        std::unique_ptr<Conn> owned(c);
        (void)owned->Settle(Context(), SteadyClock::time_point::max());
        if (auto p = pool.lock()) p->Release(std::move(owned));
      }).detach();
      (void)conn.release();
      return;
    } catch (const std::system_error&) {
      // No thread to drain it: discarded below.
    }
  }
  if (conn->Usable() && !closed()) {
    conn->lastUser = std::this_thread::get_id();
    conn->idleSince = SteadyClock::now();
    std::vector<std::unique_ptr<Conn>> stale;
    sync::UniqueLock lock(mu_);
    if (!closed()) {
      idle_.push_back(std::move(conn));
      stale = takeStale();
      lock.unlock();
      released_.notify_one();
      closeStale(std::move(stale));
      return;
    }
  }
  conn.reset();
  Forget();
}

std::vector<std::unique_ptr<Conn>> Pool::takeStale() {
  std::vector<std::unique_ptr<Conn>> stale;
  if (options_.idleTimeout.count() <= 0) return stale;
  const auto before = SteadyClock::now() - options_.idleTimeout;
  while (idle_.size() > static_cast<std::size_t>(std::max(options_.minIdle, 0))) {
    auto oldest = std::min_element(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) {
      return a->idleSince < b->idleSince;
    });
    if ((*oldest)->idleSince >= before) break;
    stale.push_back(std::move(*oldest));
    *oldest = std::move(idle_.back());
    idle_.pop_back();
  }
  return stale;
}

void Pool::closeStale(std::vector<std::unique_ptr<Conn>> stale) {
  for (auto& c : stale) {
    c.reset();  // outside the lock: closing talks to the server
    Forget();
  }
}

errors::Err Pool::Ping(const Context& ctx) {
  auto c = Acquire(ctx);
  if (c.err) return c.err;
  auto r = c.value->Simple(ctx, "");
  Release(std::move(c.value));
  return r.err;
}

errors::Err Pool::CheckWritable(const Context& ctx) {
  auto c = Acquire(ctx);
  if (c.err) return c.err;
  auto r = c.value->Run(
      ctx, "SELECT pg_is_in_recovery() OR current_setting('transaction_read_only')::bool", {},
      false, ResultFormat::Text);
  errors::Err err = r.err;
  if (!err && (r.value.RowCount() != 1 || r.value.Value(0, 0).value_or("") != "f")) {
    c.value->Discard();
    err = ErrNotWritable;
  }
  Release(std::move(c.value));
  return err;
}

errors::Result<Rows> Pool::Run(const Context& ctx, std::string_view sql, std::vector<Arg> args,
                               ResultFormat format) {
  auto rw = RewritePlaceholders(sql);
  if (static_cast<size_t>(rw.params) != args.size()) {
    return {Rows(),
            errors::New("pg: statement has " + std::to_string(rw.params) + " placeholders but " +
                        std::to_string(args.size()) + " arguments were given")};
  }
  auto c = Acquire(ctx);
  if (c.err) return {Rows(), c.err};
  auto r = c.value->Run(ctx, rw.sql, args, options_.prepareStatements, format);
  Release(std::move(c.value));
  if (r.err) noteFailure(r.err);
  return r;
}

namespace {

// The transaction time limit running out reads as such, not as some call's deadline.
errors::Err TxError(const errors::Err& err) {
  return errors::Is(err, ErrContextDeadlineExceeded) ? ErrTxTimeout : err;
}

}  // namespace

errors::Result<std::unique_ptr<Tx>> Pool::Begin() {
  const Context bound = TxBound();
  auto c = Acquire(bound);
  if (c.err) return {nullptr, TxError(c.err)};
  if (auto r = c.value->Simple(bound, "BEGIN", OnDone::Discard); r.err) {
    Release(std::move(c.value));
    return {nullptr, TxError(r.err)};
  }
  return {std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(c.value))), nullptr};
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

errors::Result<Rows> Tx::Run(const Context& ctx, std::string_view sql, std::vector<Arg> args,
                             ResultFormat format) {
  if (!conn_) return {Rows(), ErrTxDone};
  if (pool_->closed()) return {Rows(), ErrPoolClosed};
  auto rw = RewritePlaceholders(sql);
  if (static_cast<size_t>(rw.params) != args.size()) {
    return {Rows(),
            errors::New("pg: statement has " + std::to_string(rw.params) + " placeholders but " +
                        std::to_string(args.size()) + " arguments were given")};
  }
  auto r = conn_->Run(ctx, rw.sql, args, pool_->options_.prepareStatements, format);
  if (r.err) pool_->noteFailure(r.err);
  return r;
}

errors::Err Tx::CopyFrom(const Context& ctx, std::string_view sql) {
  if (!conn_) return ErrTxDone;
  if (pool_->closed()) return ErrPoolClosed;
  return conn_->StartCopy(ctx, std::string(sql).c_str());
}

errors::Err Tx::CopyData(const Context& ctx, std::string_view data) {
  if (!conn_) return ErrTxDone;
  if (pool_->closed()) return ErrPoolClosed;
  return conn_->PutCopy(ctx, data);
}

errors::Result<std::int64_t> Tx::EndCopy(const Context& ctx) {
  if (!conn_) return {0, ErrTxDone};
  if (pool_->closed()) return {0, ErrPoolClosed};
  auto r = conn_->EndCopy(ctx);
  return {r.err ? 0 : r.value.RowsAffected(), r.err};
}

errors::Err Tx::Finish(std::string_view command) {
  if (!conn_) return ErrTxDone;
  if (conn_->Copying()) {
    // The session cannot end the transaction before the copy: closing it rolls back.
    pool_->Release(std::move(conn_));
    if (command == "COMMIT") {
      return errors::New("pg: commit failed: a COPY was still in progress; rolled back");
    }
    return nullptr;
  }
  const std::string sql(command);
  auto r = conn_->Simple(pool_->TxBound(), sql.c_str(), OnDone::Discard);
  const bool sent = conn_->RequestSent();
  pool_->Release(std::move(conn_));
  if (r.err) {
    // The server may have committed before the answer was lost, or before it ended the
    // session (a FATAL while waiting for a synchronous standby comes after the local commit).
    const auto* server = errors::Find<ServerError>(r.err);
    const bool sessionEnded = server == nullptr || server->fields().severity == "FATAL" ||
                              server->fields().severity == "PANIC";
    if (command == "COMMIT" && sent && sessionEnded) {
      return errors::Join({ErrCommitUnknown, TxError(r.err)});
    }
    return TxError(r.err);
  }
  if (command == "COMMIT" && r.value.CommandTag() == "ROLLBACK") {
    return errors::New("pg: commit failed: the transaction had failed and was rolled back");
  }
  return nullptr;
}

errors::Err Tx::Commit() { return Finish("COMMIT"); }

errors::Err Tx::Rollback() { return Finish("ROLLBACK"); }

}  // namespace tester::storage::pg
