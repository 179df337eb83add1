#include "tests/support/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/support/free_port.h"

extern char** environ;

namespace tester::testsupport {
namespace {

namespace fs = std::filesystem;

errors::Err SysError(std::string_view what) {
  return errors::New(std::string(what) + ": " + std::strerror(errno));
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string Tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

std::string FindBindir() {
  if (const char* env = std::getenv("TESTER_PG_BINDIR"); env != nullptr && *env != '\0') {
    return env;
  }
  if (fs::exists("/usr/lib/postgresql/15/bin/initdb")) return "/usr/lib/postgresql/15/bin";
  if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r"); p != nullptr) {
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    out = TrimRight(out);
    if (!out.empty() && fs::exists(fs::path(out) / "initdb")) return out;
  }
  return {};
}

std::string FindRunuser() {
  for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"}) {
    if (fs::exists(p)) return p;
  }
  return "runuser";
}

// Runs argv with stdout and stderr appended to logPath, in cwd; gives the exit status.
errors::Result<int> Spawn(const std::vector<std::string>& argv, const std::string& logPath,
                          const std::string& cwd) {
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return {0, SysError("open " + logPath)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(logFd);
  if (rc != 0) return {0, errors::New("spawn " + argv[0] + ": " + std::strerror(rc))};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {0, SysError("waitpid")};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), nullptr};
}

std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string SourceDir() {
  if (const char* env = std::getenv("TESTER_SOURCE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  return TESTER_DEFAULT_SOURCE_DIR;
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

errors::Result<std::unique_ptr<PgCluster>> PgCluster::Start() {
  std::unique_ptr<PgCluster> c(new PgCluster());
  if (auto err = c->Init()) return {nullptr, err};
  return {std::move(c), nullptr};
}

errors::Result<PgCluster*> PgCluster::Shared() {
  static std::once_flag once;
  static std::unique_ptr<PgCluster> cluster;
  static errors::Err startErr;
  std::call_once(once, [] {
    auto r = Start();
    cluster = std::move(r.value);
    startErr = r.err;
  });
  return {cluster.get(), startErr};
}

errors::Err PgCluster::Init() {
  bindir_ = FindBindir();
  if (bindir_.empty()) {
    return errors::New("pgcluster: PostgreSQL server binaries not found (install postgresql-15)");
  }
  asPostgres_ = ::geteuid() == 0;

  std::string tmpl = (fs::temp_directory_path() / "tester-pg-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdtemp");
  dir_ = tmpl;
  dataDir_ = dir_ + "/data";
  if (asPostgres_) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return errors::New("pgcluster: running as root but no user postgres");
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return SysError("chown " + dir_);
  }
  StartWatchdog();

  if (auto err = RunTool("initdb",
                         {"-D", dataDir_, "-U", std::string(kUser), "-A", "trust", "-E", "UTF8",
                          "--locale=C", "--no-sync", "--no-instructions"},
                         "initdb.log")) {
    return err;
  }
  {
    std::ofstream conf(dataDir_ + "/postgresql.conf", std::ios::app);
    conf << "\n# throwaway test cluster\n"
         << "listen_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = '" << dir_ << "'\n"
         << "max_connections = 300\n"
         << "fsync = off\n"
         << "synchronous_commit = off\n"
         << "full_page_writes = off\n"
         << "shared_buffers = 64MB\n"
         << "log_min_messages = warning\n"
         << "log_min_error_statement = panic\n";
    if (!conf) return errors::New("pgcluster: cannot write postgresql.conf");
  }
  if (auto err = StartServer(/*pickPort=*/true)) return err;

  const std::string schemaPath = SchemaPath();
  const std::string schema = ReadFile(schemaPath);
  if (schema.empty()) return errors::New("pgcluster: cannot read " + schemaPath);
  if (auto err = Exec("CREATE DATABASE tester_template", "postgres")) return err;
  if (auto err = Exec(schema, "tester_template")) {
    return errors::Wrap(err, "pgcluster: loading " + schemaPath);
  }
  if (auto err = Exec("CREATE DATABASE " + std::string(kDatabase) + " TEMPLATE tester_template",
                      "postgres")) {
    return err;
  }
  return nullptr;
}

std::string PgCluster::SchemaPath() { return SourceDir() + "/deploy/schema.sql"; }

PgCluster::~PgCluster() {
  // Also after a start that failed half way: pg_ctl may have left a server behind.
  if (running_ || (!dataDir_.empty() && fs::exists(dataDir_ + "/postmaster.pid"))) {
    (void)StopServer("immediate");
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StopWatchdog();
}

std::vector<std::string> PgCluster::AsServerUser(std::vector<std::string> argv) const {
  if (!asPostgres_) return argv;
  std::vector<std::string> out = {FindRunuser(), "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

errors::Err PgCluster::RunTool(const std::string& tool, const std::vector<std::string>& args,
                               const std::string& logName) const {
  std::vector<std::string> argv = {bindir_ + "/" + tool};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string logPath = dir_ + "/" + logName;
  auto r = Spawn(AsServerUser(argv), logPath, dir_);
  if (r.err) return r.err;
  if (r.value != 0) {
    return errors::New("pgcluster: " + tool + " exited with status " + std::to_string(r.value) +
                       ":\n" + Tail(ReadFile(logPath)));
  }
  return nullptr;
}

errors::Err PgCluster::StartServer(bool pickPort) {
  constexpr int kAttempts = 8;
  errors::Err last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (pickPort || port_ == 0) {
      auto p = FreePort();
      if (p.err) return p.err;
      port_ = p.value;
    }
    const std::string serverLog = dir_ + "/server.log";
    const size_t logBefore = fs::exists(serverLog) ? fs::file_size(serverLog) : 0;
    last = RunTool("pg_ctl",
                   {"-D", dataDir_, "-l", serverLog, "-w", "-t", "60", "-o",
                    "-p " + std::to_string(port_), "start"},
                   "pg_ctl.log");
    if (!last) {
      running_ = true;
      return nullptr;
    }
    const std::string log = ReadFile(serverLog);
    const bool portClash = log.find("Address already in use", logBefore) != std::string::npos;
    if (!portClash) break;
    if (!pickPort) break;  // the same port is wanted; someone else has it now
  }
  return errors::Join({last, errors::New("server log:\n" + Tail(ReadFile(dir_ + "/server.log")))});
}

errors::Err PgCluster::StopServer(std::string_view mode) {
  auto err = RunTool("pg_ctl", {"-D", dataDir_, "-w", "-t", "60", "-m", std::string(mode), "stop"},
                     "pg_ctl.log");
  if (!err) running_ = false;
  return err;
}

errors::Err PgCluster::Stop() { return StopServer("immediate"); }

errors::Err PgCluster::StartAgain() { return StartServer(/*pickPort=*/false); }

errors::Err PgCluster::Restart() {
  if (auto err = StopServer("fast")) return err;
  return StartAgain();
}

// The watchdog is a shell that waits for the end of a pipe whose other end only this process
// holds. "done" on the pipe means the destructor cleaned up; end of file without it means
// the process died, and the shell stops the server and removes the folder. It runs in a
// session of its own so that signals sent to this process's group do not reach it.
void PgCluster::StartWatchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::string stop;
  for (const auto& a :
       AsServerUser({bindir_ + "/pg_ctl", "-D", dataDir_, "-m", "immediate", "-w", "stop"})) {
    stop += Quote(a) + " ";
  }
  const std::string script =
      "trap '' INT TERM HUP; IFS= read -r line; [ \"$line\" = done ] && "
      "exit 0; " +
      stop + ">/dev/null 2>&1; rm -rf " + Quote(dir_) + "; exit 0";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return;
  }
  watchdogFd_ = fds[1];
  watchdogPid_ = pid;
}

void PgCluster::StopWatchdog() {
  if (watchdogFd_ < 0) return;
  static constexpr char kDone[] = "done\n";
  (void)!::write(watchdogFd_, kDone, sizeof kDone - 1);
  ::close(watchdogFd_);
  watchdogFd_ = -1;
  int status = 0;
  while (::waitpid(watchdogPid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string PgCluster::Dsn(std::string_view dbname) const {
  return "host=" + std::string(kHost) + " port=" + std::to_string(port_) +
         " dbname=" + std::string(dbname) + " user=" + std::string(kUser);
}

std::string PgCluster::Url(std::string_view dbname) const {
  return "postgres://" + std::string(kUser) + "@" + std::string(kHost) + ":" +
         std::to_string(port_) + "/" + std::string(dbname);
}

errors::Result<std::string> PgCluster::NewDatabase() const {
  static std::atomic<int> next{0};
  std::string name = "test_" + std::to_string(next.fetch_add(1) + 1);
  if (auto err = Exec("CREATE DATABASE " + name + " TEMPLATE tester_template", "postgres")) {
    return {"", err};
  }
  return {name, nullptr};
}

errors::Result<PgCluster::Rows> PgCluster::Query(std::string_view sql,
                                                 std::string_view dbname) const {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(Dsn(dbname).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return {{}, errors::New("pgcluster: " + TrimRight(PQerrorMessage(conn.get())))};
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, ResultCloser> res(PQexec(conn.get(), std::string(sql).c_str()));
  const auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return {{}, errors::New("pgcluster: " + TrimRight(PQresultErrorMessage(res.get())))};
  }
  Rows rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      if (PQgetisnull(res.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(PQgetvalue(res.get(), r, c));
      }
    }
  }
  return {std::move(rows), nullptr};
}

errors::Err PgCluster::Exec(std::string_view sql, std::string_view dbname) const {
  return Query(sql, dbname).err;
}

errors::Result<std::string> PgCluster::QueryValue(std::string_view sql,
                                                  std::string_view dbname) const {
  auto r = Query(sql, dbname);
  if (r.err) return {"", r.err};
  if (r.value.empty() || r.value[0].empty()) {
    return {"", errors::New("pgcluster: no rows from: " + std::string(sql))};
  }
  return {r.value[0][0].value_or(""), nullptr};
}

}  // namespace tester::testsupport
