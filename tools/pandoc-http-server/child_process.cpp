#include "tools/pandoc-http-server/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/lib/fd/unique_fd.h"

extern char** environ;

namespace tester::pandocserver {

namespace {

using Fd = fd::unique_fd;

struct Pipe {
  Fd read;
  Fd write;
};

bool makePipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Owns the spawn attributes and file actions.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads what is available from fd into sink (up to limit bytes kept; the rest is drained).
// False at end of file or on a hard error.
bool drain(int fd, std::string& sink, std::size_t limit) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = limit > sink.size() ? limit - sink.size() : 0;
      sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// The resident memory of process pid in bytes, or 0 when it cannot be read.
std::size_t residentBytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char buf[128];
  const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long sizePages = 0, residentPages = 0;
  if (std::sscanf(buf, "%llu %llu", &sizePages, &residentPages) != 2) return 0;
  static const long kPageSize = sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(residentPages) * static_cast<std::size_t>(kPageSize);
}

// Whether a failed child's standard error tells of a failed allocation: GHC's runtime
// (pandoc), glibc's strerror(ENOMEM) and C++'s std::bad_alloc.
bool saysOutOfMemory(std::string_view err) {
  for (std::string_view sign : {"Unable to commit", "out of memory", "Cannot allocate memory",
                                "bad_alloc"}) {
    if (err.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// How often the resident memory is looked at while a memory limit applies.
constexpr int kMemoryCheckMillis = 10;

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, std::string_view input,
                     std::chrono::steady_clock::duration timeLimit,
                     std::size_t memoryLimitBytes) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeLimit;
  ChildResult result;
  if (argv.empty()) {
    result.error = "empty argument vector";
    return result;
  }

  Pipe in, out, err;
  if (!makePipe(in) || !makePipe(out) || !makePipe(err)) {
    result.error = errnoText("pipe", errno);
    return result;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The server blocks its stop signals and ignores SIGPIPE; the child starts afresh, in a
  // process group of its own so that a time-out kills whatever it started too.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
      rc != 0) {
    result.error = errnoText(argv[0].c_str(), rc);
    return result;
  }
  // The kernel's own bound on the memory the child (and whatever it starts) can commit. Set
  // before it gets its input, which is what makes it grow.
  if (memoryLimitBytes != 0) {
    const rlimit limit{memoryLimitBytes, memoryLimitBytes};
    (void)prlimit(pid, RLIMIT_DATA, &limit, nullptr);
    // A child that fails an allocation may abort (pandoc does); no core file of it.
    const rlimit noCore{0, 0};
    (void)prlimit(pid, RLIMIT_CORE, &noCore, nullptr);
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!setNonBlocking(in.write.get()) || !setNonBlocking(out.read.get()) ||
      !setNonBlocking(err.read.get())) {
    result.error = errnoText("fcntl", errno);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    result.outcome = ChildResult::Outcome::kCannotRun;
    return result;
  }

  // Readable once the child has exited, so that its end is seen at once; without it (old
  // kernels) the loop below looks every millisecond.
  Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  std::size_t written = 0;
  if (input.empty()) in.write.reset();
  bool timedOut = false;
  bool overMemory = false;
  int waitStatus = 0;
  bool reaped = false;
  for (;;) {
    if (!out.read.valid() && !err.read.valid()) {
      // Both outputs closed: the child is exiting; wait for it within the limit.
      pid_t r = waitpid(pid, &waitStatus, WNOHANG);
      if (r == pid) {
        reaped = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[4];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (in.write.valid()) {
      inIdx = static_cast<int>(n);
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    if (out.read.valid()) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.valid()) {
      errIdx = static_cast<int>(n);
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    bool waitingForExit = n == 0;
    if (waitingForExit && exited.valid()) fds[n++] = {exited.get(), POLLIN, 0};
    int step = waitingForExit && !exited.valid() ? 1 : 1000;
    if (memoryLimitBytes != 0) step = std::min(step, kMemoryCheckMillis);
    int ready = poll(n == 0 ? nullptr : fds, n, static_cast<int>(std::min<long long>(left, step)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.error = errnoText("poll", errno);
      timedOut = true;  // cannot follow the child any further: stop it
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if ((fds[inIdx].revents & (POLLERR | POLLHUP)) != 0) {
        in.write.reset();  // the child closed its input; it reads no more
      } else {
        ssize_t w = write(in.write.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) in.write.reset();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          in.write.reset();
        }
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0 &&
        !drain(out.read.get(), result.out, std::string::npos)) {
      out.read.reset();
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0 &&
        !drain(err.read.get(), result.err, kMaxErrBytes)) {
      err.read.reset();
    }
    if (memoryLimitBytes != 0 && residentBytes(pid) > memoryLimitBytes) {
      overMemory = true;
      break;
    }
  }

  if (!reaped) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
  }
  const bool exitedWell = reaped && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
  if (memoryLimitBytes != 0 && !timedOut && !exitedWell && saysOutOfMemory(result.err)) {
    overMemory = true;  // an allocation failed under RLIMIT_DATA
  }
  if (overMemory) {
    result.outcome = ChildResult::Outcome::kOverMemory;
  } else if (timedOut) {
    result.outcome = ChildResult::Outcome::kTimedOut;
  } else if (WIFEXITED(waitStatus)) {
    result.outcome = ChildResult::Outcome::kExited;
    result.status = WEXITSTATUS(waitStatus);
  } else {
    result.outcome = ChildResult::Outcome::kSignalled;
    result.status = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  }
  return result;
}

}  // namespace tester::pandocserver
