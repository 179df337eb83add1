#include "tests/e2e/service_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace tester::e2e {

std::string BuildBinary(const std::string& name) {
  const char* dir = std::getenv("TESTER_BUILD_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/" + name;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so pattern must be writable and holds the real name
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tester-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is dropped instead of thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  const auto file = std::filesystem::path(path_) / name;
  // A name may have folders in it: "opa/all.rego" makes "opa" first.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

ServiceProcess::ServiceProcess(const std::string& dir, const Env& env, const std::string& binary,
                               const std::vector<std::string>& args)
    : stderrPath_(dir + "/.stderr-" + std::to_string(::getpid()) + "-" +
                  std::to_string(reinterpret_cast<std::uintptr_t>(this))) {
  // Everything the child needs is prepared before fork: only exec-safe calls after it.
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  // These pointers refer into envStrings, so they are taken only once it is complete: a later
  // push_back could move the strings. argv below follows the same order.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec; the copy that dup2 makes as descriptor 2 does not
  // inherit the flag and stays open.
  const int errFd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child goes with the test process, also when that one dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal would come; a changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(errFd, 2);
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errFd);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(stderrPath_.c_str());
}

void ServiceProcess::Signal(int sig) const {
  if (!ended_) ::kill(pid_, sig);  // once reaped, the pid may be another process's
}

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  if (ended_) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // waitpid reaps the process, so its status can be had only once; later calls answer from the
      // stored fields.
      ended_ = true;
      if (WIFEXITED(status)) {
        status_ = WEXITSTATUS(status);
      } else {
        signaled_ = true;
      }
      return status_;
    }
    // Checked after waitpid, so that Wait(0ms) still polls once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ServiceProcess::Stderr() const {
  std::ifstream in(stderrPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitListening(int port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // A socket whose connect failed is not reused; each attempt gets a fresh one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int FreePort() {
  auto [port, err] = testsupport::FreePort();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::abort();
  }
  return port;
}

}  // namespace tester::e2e
