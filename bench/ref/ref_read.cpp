// bench-ref-read: the least work a ReadProblem can cost on this platform. For each call it
// makes the same downstream requests as the service: one session `Read` with the caller's
// token (when there is one), then the two prepared SELECTs on the users and problems tables,
// and answers with the problem. No interceptors, no policy, no error translation beyond
// "no row" -> NOT_FOUND and anything else -> INTERNAL. Every libpq connection has both
// statements prepared once, when it is opened, and reads their results in binary format
// (integers and timestamps as they are stored, nothing to parse).
//
// Connections: by default every server thread keeps a connection of its own (thread_local),
// as a plain server would, and the sync server is told to keep its threads (MAX_POLLERS
// raised, see --max-pollers): with gRPC's default MAX_POLLERS of 2 it ends and
// starts threads all the time under load, and a burst of 16 calls opened ~1000 connections
// in 3 s. --connections cache instead lends each call a connection from a free list (one
// per call running at once, opened once), the variant measured before.
//
//   bench-ref-read --auth HOST:PORT --dsn DSN [--listen HOST:PORT]
//                  [--connections thread|cache] [--max-pollers N]
#include <absl/synchronization/mutex.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/ref/ref_server.h"
#include "proto/problem/v1/problem.grpc.pb.h"
#include "proto/session/v1/session.grpc.pb.h"

namespace {

constexpr const char* kSelectUser = "SELECT * FROM users WHERE user_id=$1 LIMIT 1";
constexpr const char* kSelectProblem = "SELECT * from problems WHERE id=$1 LIMIT 1";
// Pollers of the sync server with thread_local connections: more than the calls at once of
// any scenario, so that no thread (and no connection) is ended under load.
constexpr std::int64_t kThreadPollers = 256;

// Connections opened by this process, printed at exit to show churn.
std::atomic<int> connectionsOpened{0};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One libpq connection with the two statements prepared; reopened after a failure.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // Opens and prepares on first use or after a broken connection; false with error set.
  bool Ensure(const std::string& dsn, std::string& error) {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
    Close();
    connectionsOpened.fetch_add(1, std::memory_order_relaxed);
    conn_ = PQconnectdb(dsn.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      error = PQerrorMessage(conn_);
      Close();
      return false;
    }
    const char* const setup[][2] = {{"user", kSelectUser}, {"problem", kSelectProblem}};
    for (const auto& [name, sql] : setup) {
      ResultPtr r(PQprepare(conn_, name, sql, 1, nullptr));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        error = PQerrorMessage(conn_);
        Close();
        return false;
      }
    }
    return true;
  }

  // Runs a prepared statement with one integer parameter; the result in binary format.
  ResultPtr Run(const char* name, int value) {
    const std::string text = std::to_string(value);
    const char* params[] = {text.c_str()};
    return ResultPtr(PQexecPrepared(conn_, name, 1, params, nullptr, nullptr, 1));
  }

  const char* LastError() const { return conn_ != nullptr ? PQerrorMessage(conn_) : ""; }

 private:
  void Close() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }
  PGconn* conn_ = nullptr;
};

std::uint64_t BigEndian(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A binary timestamptz: microseconds since 2000-01-01 00:00 UTC.
void SetTimestamp(const char* value, google::protobuf::Timestamp* out) {
  constexpr std::int64_t kPostgresEpoch = 946684800;  // 2000-01-01 in Unix seconds
  const auto micros = static_cast<std::int64_t>(BigEndian(value, 8));
  std::int64_t seconds = micros / 1000000;
  std::int64_t rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  out->set_seconds(seconds + kPostgresEpoch);
  out->set_nanos(static_cast<int>(rest * 1000));
}

// Connections that calls borrow and give back, opened on demand and kept: as many as calls
// ever ran at once. Thread-safe.
class ConnectionCache {
 public:
  std::unique_ptr<Connection> Take() {
    {
      absl::MutexLock lock(&mu_);
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    return std::make_unique<Connection>();
  }
  void Give(std::unique_ptr<Connection> c) {
    absl::MutexLock lock(&mu_);
    free_.push_back(std::move(c));
  }

 private:
  absl::Mutex mu_;
  std::vector<std::unique_ptr<Connection>> free_ ABSL_GUARDED_BY(mu_);
};

class ReadService final : public problem::v1::ProblemService::Service {
 public:
  ReadService(std::string dsn, std::shared_ptr<grpc::Channel> sessions, bool cache)
      : dsn_(std::move(dsn)),
        sessions_(session::v1::SessionService::NewStub(sessions)),
        useCache_(cache) {}

  grpc::Status ReadProblem(grpc::ServerContext* context,
                           const problem::v1::ReadProblemRequest* request,
                           problem::v1::ReadProblemResponse* response) override {
    if (!useCache_) {
      thread_local Connection db;
      return Serve(db, context, request, response);
    }
    std::unique_ptr<Connection> db = cache_.Take();
    grpc::Status status = Serve(*db, context, request, response);
    cache_.Give(std::move(db));
    return status;
  }

 private:
  grpc::Status Serve(Connection& db, grpc::ServerContext* context,
                     const problem::v1::ReadProblemRequest* request,
                     problem::v1::ReadProblemResponse* response) {
    std::string error;
    if (!db.Ensure(dsn_, error)) return {grpc::StatusCode::INTERNAL, error};

    const auto& metadata = context->client_metadata();
    if (const auto it = metadata.find("token"); it != metadata.end()) {
      session::v1::ReadSessionRequest sessionRequest;
      sessionRequest.set_token(std::string(it->second.data(), it->second.size()));
      session::v1::ReadSessionResponse sessionResponse;
      grpc::ClientContext sessionContext;
      sessionContext.set_deadline(context->deadline());
      if (sessions_->Read(&sessionContext, sessionRequest, &sessionResponse).ok()) {
        ResultPtr user = db.Run("user", sessionResponse.user_id());
        if (PQresultStatus(user.get()) != PGRES_TUPLES_OK) {
          return {grpc::StatusCode::INTERNAL, db.LastError()};
        }
      }
    }

    ResultPtr rows = db.Run("problem", request->id());
    PGresult* r = rows.get();
    if (PQresultStatus(r) != PGRES_TUPLES_OK) return {grpc::StatusCode::INTERNAL, db.LastError()};
    if (PQntuples(r) == 0) return {grpc::StatusCode::NOT_FOUND, "problem not found"};
    // Binary values: int4 and timestamptz (int8) in network order, text as it is.
    auto column = [r](const char* name, int* length = nullptr) -> const char* {
      const int n = PQfnumber(r, name);
      if (n < 0 || PQgetisnull(r, 0, n)) return nullptr;
      if (length != nullptr) *length = PQgetlength(r, 0, n);
      return PQgetvalue(r, 0, n);
    };
    auto number = [&](const char* name) {
      int length = 0;
      const char* v = column(name, &length);
      return v != nullptr && length == 4 ? static_cast<std::int32_t>(BigEndian(v, 4)) : 0;
    };
    auto text = [&](const char* name, std::string* out) {
      int length = 0;
      if (const char* v = column(name, &length)) out->assign(v, static_cast<std::size_t>(length));
    };
    auto* p = response->mutable_problem();
    p->set_id(number("id"));
    text("name", p->mutable_name());
    text("description", p->mutable_description());
    p->set_time_limit(number("time_limit"));
    p->set_memory_limit(number("memory_limit"));
    int length = 0;
    if (const char* v = column("created_at", &length); v && length == 8) {
      SetTimestamp(v, p->mutable_created_at());
    }
    if (const char* v = column("updated_at", &length); v && length == 8) {
      SetTimestamp(v, p->mutable_updated_at());
    }
    return grpc::Status::OK;
  }

  const std::string dsn_;
  const std::unique_ptr<session::v1::SessionService::Stub> sessions_;
  const bool useCache_;
  ConnectionCache cache_;
};

void Usage() {
  std::cerr << "usage: bench-ref-read --auth HOST:PORT --dsn DSN [--listen HOST:PORT]\n"
               "                      [--connections thread|cache] [--max-pollers N]\n"
               "  --auth HOST:PORT    the session service\n"
               "  --dsn DSN           libpq connection string of the database\n"
               "  --listen HOST:PORT  address to serve on (default 127.0.0.1:0)\n"
               "  --connections       thread: one thread_local connection per server thread\n"
               "                      (default); cache: borrowed from a free list\n"
               "  --max-pollers N     the sync server's MAX_POLLERS (default 256 with thread\n"
               "                      connections, else gRPC's default of 2)\n";
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tester::bench::BlockStopSignals();
  std::string listen = "127.0.0.1:0", auth, dsn, connections = "thread", maxPollers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--auth" || arg == "--dsn" || arg == "--connections" ||
         arg == "--max-pollers") &&
        i + 1 < argc) {
      (arg == "--listen"        ? listen
       : arg == "--auth"        ? auth
       : arg == "--dsn"         ? dsn
       : arg == "--connections" ? connections
                                : maxPollers) = argv[++i];
      continue;
    }
    Usage();
    return arg == "--help" ? 0 : 2;
  }
  std::int64_t pollers = connections == "thread" ? kThreadPollers : 0;  // 0: gRPC's default
  if (!maxPollers.empty()) pollers = tester::bench::ParseInt(maxPollers).value_or(-1);
  if (auth.empty() || dsn.empty() || (connections != "thread" && connections != "cache") ||
      pollers < 0 || pollers > 100000 || (!maxPollers.empty() && pollers == 0)) {
    Usage();
    return 2;
  }
  if (!tester::bench::IsLoopbackAddress(auth)) {
    std::cerr << "bench-ref-read: refusing non-loopback session address " << auth << "\n";
    return 2;
  }
  ReadService service(dsn, grpc::CreateChannel(auth, grpc::InsecureChannelCredentials()),
                      connections == "cache");
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  if (pollers > 0) {
    // A thread ends only when more than this many wait for work: threads, and with them
    // their connections, stay.
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                                static_cast<int>(pollers));
  }
  return tester::bench::ServeUntilSignal(builder, listen, [] {
    std::cout << "connections_opened " << connectionsOpened.load() << std::endl;
  });
}
