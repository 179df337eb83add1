// The service's configuration record and its loader.
//
// ReadConfig reads ".env" from the working directory, sets its pairs into the process
// environment (".env" wins over what the process was started with) and fills `Config` from
// the environment. It changes the process environment, so it belongs at start-up, before any
// other thread runs: setenv and getenv are not safe against concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"

namespace tester::config {

// Configuration of the tester service. Values are taken as they stand: no trimming and no
// check of form here; each is checked where it is used. An optional variable that is absent
// leaves its field at the default given here.
struct Config {
  std::string Env = "prod";  // ENV: log preset, "prod" or "dev"
  std::string Pandoc;        // PANDOC, required: URL of the Pandoc conversion server
  std::string Auth;          // AUTH, required: gRPC target of the session service
  std::string Address;       // ADDRESS, required: "host:port" to listen on
  std::string PostgresDSN;   // POSTGRES_DSN, required: PostgreSQL connection string
  // Bounds on the service's waits (see the settings table of docs/operations.md): times are durations
  // such as "5s", "500ms" or "2m", counts whole numbers; 0 turns a bound off.
  std::string AuthTimeout = "5s";         // AUTH_TIMEOUT: a session call of a call without deadline
  std::string PandocTimeout = "60s";      // PANDOC_TIMEOUT: a conversion of a call without deadline
  std::string PostgresTxTimeout = "30s";  // POSTGRES_TX_TIMEOUT: BEGIN, COMMIT, ROLLBACK
  std::string PostgresMaxConns = "80";    // POSTGRES_MAX_CONNS: connections open at once
  std::string PostgresDownloadConns = "16";  // POSTGRES_DOWNLOAD_CONNS: of them, downloads
  std::string PostgresIdleTimeout = "5m";    // POSTGRES_IDLE_TIMEOUT: idle connections closed
  std::string ShutdownDrain = "0s";       // SHUTDOWN_DRAIN: NOT_SERVING before a stop
  // PANDOC_MAX_ANSWER: the largest conversion answer kept, in bytes
  std::string PandocMaxAnswer = "4MiB";
  // Limits of the gRPC server (see the settings table of docs/operations.md): counts are whole numbers,
  // times durations such as "60s", "500ms" or "2m"; 0 turns a limit off.
  std::string ServerMaxThreads = "256";   // SERVER_MAX_THREADS
  std::string ServerMaxStreams = "64";    // SERVER_MAX_STREAMS: streaming calls at once
  std::string ServerMaxDownloads = "64";  // SERVER_MAX_DOWNLOADS: downloads at once
  std::string StreamIdleTimeout = "60s";  // STREAM_IDLE_TIMEOUT
  std::string StreamSendTimeout = "60s";  // STREAM_SEND_TIMEOUT: a send the client never takes
  std::string ConnIdleTimeout = "2m";     // CONN_IDLE_TIMEOUT
  std::string KeepaliveTime = "1m";       // KEEPALIVE_TIME
  std::string KeepaliveTimeout = "20s";   // KEEPALIVE_TIMEOUT
  std::string MaxConnections = "10000";   // MAX_CONNECTIONS
  std::string MaxStreamsPerConn = "0";    // MAX_STREAMS_PER_CONN
  std::string ResetBudget = "200";        // RESET_BUDGET: reset streams per connection and second
  // The built-ins the policy may call: names or namespaces ("net.*") left out, separated by
  // commas, and whether the built-ins that reach other hosts (http.send) exist at all.
  std::string PolicyDenyBuiltins = "";   // POLICY_DENY_BUILTINS
  std::string PolicyAllowNet = "false";  // POLICY_ALLOW_NET: "true" or "false"
  // METRICS_ADDRESS: "host:port" of the Prometheus endpoint; empty: none
  std::string MetricsAddress = "";
  // Bounds on one imported package (see docs/operations.md): sizes are whole numbers with an
  // optional unit ("4GiB", "512MiB", "100KiB"), counts whole numbers.
  std::string PackageMaxBytes = "4GiB";          // PACKAGE_MAX_BYTES: the zip archive
  std::string PackageMaxUnpacked = "8GiB";       // PACKAGE_MAX_UNPACKED: its files together
  std::string PackageMaxFiles = "250000";        // PACKAGE_MAX_FILES: its entries
  std::string PackageMaxRatio = "2000";          // PACKAGE_MAX_RATIO: unpacked per packed byte
  std::string PackageSpoolDir = "";              // PACKAGE_SPOOL_DIR: empty: $TMPDIR or /tmp
  // The verified cache of stored files on this replica's disk.
  std::string FileCacheDir = "";     // FILE_CACHE_DIR: empty: no cache
  std::string FileCacheMax = "10GiB";  // FILE_CACHE_MAX: its bound in bytes
  // AUTH_CONNECTIONS: connections to the session service that lookups are spread over
  std::string AuthConnections = "8";

  friend bool operator==(const Config&, const Config&) = default;
};

// ReadConfig loads the configuration. A variable that is present with an empty value counts
// as present. Errors (plain; start-up prefixes "error reading config: "):
//   "open .env: <system description>"       e.g. "open .env: no such file or directory"
//   "read .env: <system description>"       e.g. "read .env: is a directory"
//   "config file parsing error: <parser message>"                  (see ParseDotenv)
//   "config file parsing error: set environment: setenv: invalid argument"
//                                            a name the system refuses (an empty one)
//   "field \"Pandoc\" is required but the value is not provided"
//                                            the first required field, in field order, whose
//                                            variable is absent
// On error nothing is returned; a refused pair sets none of the others either.
errors::Result<Config> ReadConfig();

// A count setting: a whole number from 0 to 2^31-1. Error: `NAME: bad count "text"`.
errors::Result<int> ParseCount(std::string_view name, std::string_view text);
// A size setting: a whole number of bytes, or of "KiB", "MiB", "GiB" or "TiB", below 2^63.
// Error: `NAME: bad size "text"`.
errors::Result<std::int64_t> ParseBytes(std::string_view name, std::string_view text);
// The longest duration setting: about a century, so that the clock plus any bound still
// fits the clock's own range.
inline constexpr std::chrono::milliseconds kMaxDuration = std::chrono::hours(876'000);

// A duration setting: a whole number with the unit "ms", "s", "m" or "h" ("0" alone is
// allowed), at most kMaxDuration. Errors: `NAME: bad duration "text"`,
// `NAME: duration "text" is too long (at most 876000h)`.
errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view name,
                                                        std::string_view text);

}  // namespace tester::config
