// A throwaway PostgreSQL cluster for tests, benchmarks and end-to-end runs.
//
// `PgCluster::Start` runs initdb into a fresh folder under the system's temporary folder,
// starts the server on 127.0.0.1 at a free port (unix socket in that folder, trust
// authentication, durability switched off for speed), creates the database `tester` with the
// reference schema (deploy/schema.sql, found through TESTER_SOURCE_DIR) and a template copy
// of it for `NewDatabase`. The destructor stops the server at once and removes the folder.
// A watchdog process does the same if the owning process dies without running the destructor
// (a crash, an abort, a kill by a test timeout).
//
// When the process runs as root, initdb and the server run as the `postgres` user, and the
// folder is made over to that user.
//
// Thread-safe for the const members (each opens its own connection); Stop, StartAgain and
// Restart must not race with each other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"

namespace tester::testsupport {

class PgCluster {
 public:
  // The database that holds the schema, ready to use.
  static constexpr std::string_view kDatabase = "tester";
  // The superuser; trust authentication, so no password.
  static constexpr std::string_view kUser = "postgres";
  static constexpr std::string_view kHost = "127.0.0.1";

  // Starts a new cluster owned by the caller.
  static errors::Result<std::unique_ptr<PgCluster>> Start();
  // The cluster shared by everything in this process: started at the first call, stopped
  // when the process exits. Every call gives the same cluster, or the same start-up error.
  static errors::Result<PgCluster*> Shared();

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster();

  // deploy/schema.sql of the source tree (TESTER_SOURCE_DIR, else the tree this was built from).
  static std::string SchemaPath();

  int Port() const { return port_; }
  // Keyword form: "host=127.0.0.1 port=N dbname=<dbname> user=postgres".
  std::string Dsn(std::string_view dbname = kDatabase) const;
  // URL form: "postgres://postgres@127.0.0.1:N/<dbname>".
  std::string Url(std::string_view dbname = kDatabase) const;
  // The folder that holds the data folder, the logs and the unix socket.
  const std::string& Dir() const { return dir_; }

  // A new database with the schema and no rows (a copy of the template); gives its name.
  errors::Result<std::string> NewDatabase() const;

  // Runs one or more SQL statements (simple query protocol) in dbname.
  errors::Err Exec(std::string_view sql, std::string_view dbname = kDatabase) const;
  // Runs a query in dbname and gives its rows as text; a NULL is std::nullopt.
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  errors::Result<Rows> Query(std::string_view sql, std::string_view dbname = kDatabase) const;
  // The first column of the first row as text ("" for NULL); an error when there is no row.
  errors::Result<std::string> QueryValue(std::string_view sql,
                                         std::string_view dbname = kDatabase) const;

  // Stops the server at once (every connection is cut), keeping the data.
  errors::Err Stop();
  // Starts a stopped server again on the same port.
  errors::Err StartAgain();
  // Stop (fast shutdown: clients get a termination notice) and start again, same port.
  errors::Err Restart();

 private:
  PgCluster() = default;
  errors::Err Init();
  errors::Err StartServer(bool pickPort);
  errors::Err StopServer(std::string_view mode);
  errors::Err RunTool(const std::string& tool, const std::vector<std::string>& args,
                      const std::string& logName) const;
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;
  void StartWatchdog();
  void StopWatchdog();

  std::string bindir_;
  std::string dir_;
  std::string dataDir_;
  int port_ = 0;
  bool running_ = false;
  bool asPostgres_ = false;
  int watchdogFd_ = -1;
  int watchdogPid_ = -1;
};

}  // namespace tester::testsupport
