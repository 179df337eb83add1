// A throwaway highly available PostgreSQL for tests and benchmarks: the pg_auto_failover
// cluster of deploy/ha/ha-cluster.sh (a monitor and two nodes, "node1" and "node2", with
// synchronous replication and the reference schema in `tester`) in a fresh folder under the
// system's temporary folder, on free loopback ports.
//
// Stop (or the destructor) stops every process of it and removes the folder; the script's
// watchdog does the same if the owning process dies first. The script runs pg_autoctl as the
// postgres user, which needs root: `Unsupported` says why a machine cannot run it (then skip).
//
// Not thread-safe: one thread drives it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/lib/errors/errors.h"

namespace tester::testsupport {

class HaCluster {
 public:
  // Why this machine cannot run the cluster (not root, pg_autoctl missing); "" when it can.
  static std::string Unsupported();
  // Creates and starts it all: node1 primary, node2 its synchronous standby.
  static errors::Result<std::unique_ptr<HaCluster>> Start();

  HaCluster(const HaCluster&) = delete;
  HaCluster& operator=(const HaCluster&) = delete;
  ~HaCluster();

  // Stops it all and removes the folder; an error when a process of it is left running.
  // Once only: later calls (and the destructor) do nothing.
  errors::Err Stop();

  // The service's POSTGRES_DSN: both nodes, target_session_attrs=read-write.
  const std::string& Dsn() const { return dsn_; }
  const std::string& Dir() const { return dir_; }

  // The node that takes writes now as the monitor sees it ("" when none does).
  std::string Primary() const;
  // The other node.
  static std::string Other(const std::string& node) { return node == "node1" ? "node2" : "node1"; }
  // Waits until node is primary with a secondary in sync again.
  errors::Err WaitPrimary(const std::string& node, std::chrono::seconds limit) const;
  // kill -9 of the node's pg_autoctl session with its postmaster and backends: a machine
  // that dies.
  errors::Err KillNode(const std::string& node) const;
  // kill -9 of the node's postmaster alone; its keeper restarts it.
  errors::Err KillPostmaster(const std::string& node) const;
  // Starts a killed node again; it rejoins as a secondary.
  errors::Err StartNode(const std::string& node) const;
  // Runs a query on the node (database tester) and gives its output (psql -tA).
  errors::Result<std::string> Sql(const std::string& node, const std::string& sql) const;
  // The monitor's view, for failure messages.
  std::string State() const;

 private:
  HaCluster() = default;
  // Runs the script with a command and arguments; its standard output, trimmed.
  errors::Result<std::string> Script(const std::string& command,
                                     const std::string& args = "") const;

  std::string dir_;
  std::string dsn_;
  bool stopped_ = false;
};

}  // namespace tester::testsupport
