// Runs the real tester-service binary for end-to-end tests: in a working directory of the
// test's choosing, with exactly the environment the test gives, standard error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tester::e2e {

using Env = std::map<std::string, std::string>;

// A binary of the build folder (found through TESTER_BUILD_DIR, which CTest sets).
std::string BuildBinary(const std::string& name);
inline std::string ServiceBinary() { return BuildBinary("tester-service"); }

// A fresh temporary directory, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

class ServiceProcess {
 public:
  // Starts binary (the service by default) with args in dir, with env as its whole
  // environment.
  ServiceProcess(const std::string& dir, const Env& env,
                 const std::string& binary = ServiceBinary(),
                 const std::vector<std::string>& args = {});
  ~ServiceProcess();  // kills the process if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Sends sig, unless the process has been seen to end.
  void Signal(int sig) const;
  pid_t pid() const { return pid_; }
  // The exit status, or nullopt if the process did not end in time (or died by a signal:
  // then `signaled()` is set).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool signaled() const { return signaled_; }
  // Everything the process wrote to standard error so far.
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::string stderrPath_;
  bool ended_ = false;
  std::optional<int> status_;
  bool signaled_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago (testsupport::FreePort); aborts the
// test program when there is none.
int FreePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitListening(int port, std::chrono::milliseconds timeout);

}  // namespace tester::e2e
