// A PostgreSQL connection pool over libpq.
//
// Connections are opened on demand, with no lifetime, and reused while idle; a connection
// found broken (or dead while idle, e.g. after a server restart) is discarded instead of being
// handed out again. Options::maxConns caps the connections open at once (none by default);
// under the cap a statement waits for a connection within its call context. Statements are
// written with "?" placeholders (see placeholders.h) and every value is bound as a parameter,
// never spliced into the text.
//
// Every connect honours libpq's connect_timeout (from the connection string or
// PGCONNECT_TIMEOUT) as libpq's own blocking connect does: an attempt that has not completed
// by then is given up ("timeout expired") and the next address or host, if any, is tried.
//
// Every statement runs under its call context: it is sent with libpq's asynchronous API and
// its socket is polled in short steps; when the context is cancelled or its deadline passes,
// the call gives the context's own error (`ErrCanceled` or `ErrContextDeadlineExceeded`),
// never a server error, within a few hundred milliseconds whatever the server or the network
// does. The server is asked to cancel the statement from a thread of its own (at most
// kMaxCancelsInFlight at once; beyond that the connection is discarded instead); the
// connection is drained, in the background once its call has returned, and goes back to the
// pool only if the statement ended and the cancel request was delivered within
// kCancelDrain, so that a late cancel can never hit a later statement. Otherwise it is
// discarded.
//
// A statement that a server refuses as read-only (SQLSTATE 25006, "cannot execute ... in a
// read-only transaction": the server was demoted, or restarted as a standby, after the
// connection chose it) fails with that server error, and its connection is discarded rather
// than pooled, as a broken one is.
//
// Beginning (with the connect it may need), committing and rolling back a transaction are not
// bound to any call context, only to Options::transactionTimeout: past it the connection is
// discarded and the operation fails with `ErrTxTimeout`. A COMMIT whose answer never came
// (the connection failed or the time ran out after it was sent) fails with an error that
// matches `ErrCommitUnknown`: the transaction may have been committed.
//
// Each connection prepares a statement text the first time it runs it and reuses the
// prepared statement afterwards (can be switched off with Options::prepareStatements).
//
// Errors: see errors.h. Thread-safe: a Pool may be used from any number of threads; a Tx
// belongs to one thread at a time. A Pool is held by std::shared_ptr; a Tx keeps its pool
// alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/lib/sync/mutex.h"
#include "internal/storage/pg/errors.h"
#include "internal/storage/pg/rows.h"
#include "internal/storage/pg/values.h"

namespace tester::storage::pg {

class Conn;

// The form of a statement's result values: PostgreSQL's text form, or its binary form (a
// bytea as its bytes, integers in network byte order), which spares both sides the encoding.
enum class ResultFormat { Text, Binary };

// Runs statements; the common face of a Pool and a Tx.
class Queryer {
 public:
  virtual ~Queryer() = default;

  // Runs a statement and gives all its rows.
  template <class... A>
  errors::Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args) {
    return Run(ctx, sql, std::vector<Arg>{Arg(args)...});
  }
  // Like Query, but a result without rows fails with `ErrNoRows`.
  template <class... A>
  errors::Result<Rows> QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
    auto r = Run(ctx, sql, std::vector<Arg>{Arg(args)...});
    if (!r.err && r.value.RowCount() == 0) return {Rows(), ErrNoRows};
    return r;
  }
  // Like Query, but the values come in binary form (see ResultFormat).
  template <class... A>
  errors::Result<Rows> QueryBinary(const Context& ctx, std::string_view sql, const A&... args) {
    return Run(ctx, sql, std::vector<Arg>{Arg(args)...}, ResultFormat::Binary);
  }
  // Runs a statement and gives the number of rows it changed.
  template <class... A>
  errors::Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    auto r = Run(ctx, sql, std::vector<Arg>{Arg(args)...});
    return {r.err ? 0 : r.value.RowsAffected(), r.err};
  }

  virtual errors::Result<Rows> Run(const Context& ctx, std::string_view sql, std::vector<Arg> args,
                                   ResultFormat format = ResultFormat::Text) = 0;
};

class Tx;

struct Options {
  // Prepare each statement text once per connection and execute the prepared statement.
  bool prepareStatements = true;
  // Connections open at once, idle, in use or being drained; 0 for no limit.
  int maxConns = 0;
  // How long Begin (with its connect), Commit and Rollback may take; zero for no limit.
  std::chrono::milliseconds transactionTimeout{0};
  // Run once on every new connection before its first statement (such as "SET jit = off");
  // a failure fails the connect. Empty: nothing.
  std::string onConnect{};
  // A connection idle this long is closed, unless no more than minIdle are idle; looked at
  // whenever a connection is given back. 0: idle connections stay open.
  std::chrono::milliseconds idleTimeout{0};
  int minIdle = 2;
};

// How long a cancelled statement may take to end, and its cancel request to be delivered,
// before its connection is given up.
inline constexpr std::chrono::seconds kCancelDrain{5};
// Cancel requests being sent at once, process-wide; each holds a thread until the server
// answers it (or the system gives up on the connection).
inline constexpr int kMaxCancelsInFlight = 64;

class Pool final : public Queryer, public std::enable_shared_from_this<Pool> {
 public:
  struct Stats {
    int open = 0;             // connections open now: idle, in use, being opened or drained
    int idle = 0;             // connections waiting in the pool
    std::int64_t opened = 0;  // connections opened since Open
    std::int64_t waits = 0;   // statements that waited for a connection under the cap
    double waitSeconds = 0;   // and how long, all together
    // Statements the server refused, by the class of their SQLSTATE ("23", "57", ...).
    std::map<std::string, std::int64_t> failedByClass;
  };
  // Cancel requests sent to servers, process-wide.
  static std::int64_t CancelsSent();

  // Checks the connection string (keyword form or URL) without connecting.
  static errors::Result<std::shared_ptr<Pool>> Open(std::string dsn, Options options = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() override;

  // One round trip to the server on a pooled connection (opening one if none is idle).
  errors::Err Ping(const Context& ctx);
  // Whether the server behind the pool takes writes now: a primary, not a standby or a
  // server in read-only mode. A server that does not is answered with `ErrNotWritable` and
  // the connection is discarded, so that the next connect looks for the primary again (with
  // several hosts and target_session_attrs=read-write, libpq's own choice). For health
  // checks: one round trip, within ctx.
  errors::Err CheckWritable(const Context& ctx);
  // Closes the idle connections at once; connections in use are closed when given back.
  // Afterwards every statement and Begin fail with `ErrPoolClosed`. Idempotent.
  void Close();

  errors::Result<Rows> Run(const Context& ctx, std::string_view sql, std::vector<Arg> args,
                           ResultFormat format = ResultFormat::Text) override;

  // Begins a transaction (server default isolation) on a connection of its own, within
  // Options::transactionTimeout.
  errors::Result<std::unique_ptr<Tx>> Begin();

  Stats GetStats() const;

 private:
  friend class Tx;
  Pool(std::string dsn, Options options);

  errors::Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> conn);
  // Counts one connection as gone (discarded, or its connect failed) and wakes a statement
  // waiting under the cap.
  void Forget();
  // The idle connections past Options::idleTimeout beyond the floor, out of idle_ (under
  // mu_); closeStale closes them (without it).
  std::vector<std::unique_ptr<Conn>> takeStale() TESTER_REQUIRES(mu_);
  void closeStale(std::vector<std::unique_ptr<Conn>> stale);
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // ctx (the background for a transaction's control statements), ended also once
  // Options::transactionTimeout has passed from now.
  Context TxBound(const Context& ctx = Context()) const;

  const std::string dsn_;
  const Options options_;
  mutable sync::Mutex mu_;
  std::condition_variable_any released_;  // a connection came back or was discarded
  std::vector<std::unique_ptr<Conn>> idle_ TESTER_GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
  std::atomic<int> open_{0};  // changed under mu_
  std::atomic<std::int64_t> opened_{0};
  std::atomic<std::int64_t> waits_{0};
  std::atomic<std::int64_t> waitNanos_{0};
  // Counts a statement's failure by its SQLSTATE class, when the server refused it.
  void noteFailure(const errors::Err& err);
  mutable sync::Mutex failuresMu_;
  std::map<std::string, std::int64_t> failedByClass_ TESTER_GUARDED_BY(failuresMu_);
};

// A transaction on one connection. Statements run under their call context; Commit and
// Rollback are bound by Options::transactionTimeout only. Destroying an unfinished Tx rolls it
// back.
class Tx final : public Queryer {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() override;

  // Fails with `ErrTxDone` after Commit or Rollback, with `ErrPoolClosed` once the pool is
  // closed.
  errors::Result<Rows> Run(const Context& ctx, std::string_view sql, std::vector<Arg> args,
                           ResultFormat format = ResultFormat::Text) override;

  // COPY ... FROM STDIN (sql, without placeholders): CopyFrom starts it, CopyData sends data
  // in the format that sql names (any split into calls), EndCopy ends it and gives the rows
  // copied. Meanwhile the transaction runs nothing else. The data are sent as they come, so
  // that the server stores them while the caller makes the next; each CopyData returns once
  // its data are on their way. A copy that fails, or whose context ends, gives its
  // connection up, and with it the transaction: the server rolls it back.
  errors::Err CopyFrom(const Context& ctx, std::string_view sql);
  errors::Err CopyData(const Context& ctx, std::string_view data);
  errors::Result<std::int64_t> EndCopy(const Context& ctx);

  // ctx, ended also once Options::transactionTimeout has passed from now (ctx itself when
  // there is no such bound): for statements that belong to the transaction's own bounded
  // work rather than to a wait on the caller.
  Context Bounded(const Context& ctx) const;

  // A commit that the server turns into a rollback (the transaction had failed) is an error;
  // so is one whose answer never came, matching `ErrCommitUnknown`.
  errors::Err Commit();
  errors::Err Rollback();

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  errors::Err Finish(std::string_view command);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;  // empty once finished
};

}  // namespace tester::storage::pg
