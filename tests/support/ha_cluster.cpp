#include "tests/support/ha_cluster.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tester::testsupport {
namespace {

std::string SourceDir() {
  if (const char* env = std::getenv("TESTER_SOURCE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  return TESTER_DEFAULT_SOURCE_DIR;
}

std::string ScriptPath() { return SourceDir() + "/deploy/ha/ha-cluster.sh"; }

// A shell word: single-quoted.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output (trimmed) or an error with its status and
// standard error.
errors::Result<std::string> Run(const std::string& command) {
  char errPath[] = "/tmp/ha-cluster-stderr.XXXXXX";
  const int errFd = mkstemp(errPath);
  if (errFd < 0) return {"", errors::New("ha-cluster: mkstemp failed")};
  close(errFd);
  FILE* out = popen((command + " 2>" + Quote(errPath)).c_str(), "r");
  if (out == nullptr) return {"", errors::New("ha-cluster: popen failed")};
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = pclose(out);
  std::string errText;
  if (FILE* err = fopen(errPath, "r")) {
    for (size_t n; (n = fread(buf, 1, sizeof buf, err)) > 0;) errText.append(buf, n);
    fclose(err);
  }
  unlink(errPath);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (status != 0) {
    return {text, errors::New("ha-cluster: `" + command + "` failed (status " +
                              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                              "): " + errText)};
  }
  return {text, nullptr};
}

}  // namespace

std::string HaCluster::Unsupported() {
  if (geteuid() != 0) return "the HA cluster runs pg_autoctl as the postgres user: needs root";
  if (std::system("command -v pg_autoctl >/dev/null 2>&1") != 0) {
    return "pg_autoctl is missing (apt-get install postgresql-15-auto-failover)";
  }
  return "";
}

errors::Result<std::unique_ptr<HaCluster>> HaCluster::Start() {
  if (std::string why = Unsupported(); !why.empty()) return {nullptr, errors::New(why)};
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/tester-ha.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {nullptr, errors::New("ha-cluster: mkdtemp failed")};
  std::unique_ptr<HaCluster> c(new HaCluster());
  c->dir_ = tmpl;
  auto [dsn, err] = c->Script("up", "--owner " + std::to_string(getpid()));
  if (err) return {nullptr, err};
  c->dsn_ = dsn;
  return {std::move(c), nullptr};
}

HaCluster::~HaCluster() { (void)Stop(); }

errors::Err HaCluster::Stop() {
  if (stopped_) return nullptr;
  stopped_ = true;
  return Script("down").err;
}

errors::Result<std::string> HaCluster::Script(const std::string& command,
                                              const std::string& args) const {
  return Run(Quote(ScriptPath()) + " " + command + " " + Quote(dir_) + " " + args);
}

std::string HaCluster::Primary() const { return Script("primary").value; }

errors::Err HaCluster::WaitPrimary(const std::string& node, std::chrono::seconds limit) const {
  return Script("wait-primary", Quote(node) + " " + std::to_string(limit.count())).err;
}

errors::Err HaCluster::KillNode(const std::string& node) const {
  return Script("kill-node", Quote(node)).err;
}

errors::Err HaCluster::KillPostmaster(const std::string& node) const {
  return Script("kill-postmaster", Quote(node)).err;
}

errors::Err HaCluster::StartNode(const std::string& node) const {
  return Script("start-node", Quote(node)).err;
}

errors::Result<std::string> HaCluster::Sql(const std::string& node, const std::string& sql) const {
  return Script("sql", Quote(node) + " " + Quote(sql));
}

std::string HaCluster::State() const {
  auto r = Script("state");
  return r.err ? r.err.Text() : r.value;
}

}  // namespace tester::testsupport
