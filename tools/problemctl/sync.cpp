// problemctl sync: a judge's own copy of a revision, kept by content.
//
//   DIR/store/ab/abcd...     every file once, by its SHA-256, read-only; written to
//                            DIR/store/partial/<sha>.part first (resumed from its end) and
//                            renamed only once its bytes matched
//   DIR/ID/rN/...            revision N laid out in the package's own layout: hard links
//                            into the store, made in a folder of their own and renamed into
//                            place whole
//   DIR/ID/current -> rN     switched by renaming a new link over the old one
//
// A judge reads DIR/ID/current/...; a tree is never changed once in place, so a judge that
// opened the old one reads it whole while the link moves on. Syncs into one DIR take turns
// (a lock on DIR/.lock).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <google/protobuf/arena.h>

#include "internal/lib/fd/unique_fd.h"
#include "internal/lib/sync/parallel.h"
#include "internal/lib/zip/sha256.h"
#include "tools/problemctl/format.h"
#include "tools/problemctl/packages.h"
#include "tools/problemctl/progress.h"

namespace tester::problemctl {
namespace {

namespace fs = std::filesystem;
using errors::Err;
using errors::Result;

constexpr int kTries = 3;
// Times a file's download waits for a busy server (RESOURCE_EXHAUSTED, UNAVAILABLE), about
// 20 s in all.
constexpr int kWaits = 25;

struct Layout {
  fs::path dir;
  fs::path store() const { return dir / "store"; }
  fs::path partial() const { return store() / "partial"; }
  fs::path file(const std::string& sha) const { return store() / sha.substr(0, 2) / sha; }
  fs::path problem(std::int32_t id) const { return dir / std::to_string(id); }
  fs::path tree(std::int32_t id, std::int32_t number) const {
    return problem(id) / ("r" + std::to_string(number));
  }
};

Err FromErrorCode(const std::string& what, const std::error_code& ec) {
  return errors::New(what + ": " + ec.message());
}

// Hashes what path holds (a partial download being resumed); 0 bytes when there is none.
Result<std::int64_t> HashInto(const fs::path& path, zip::Sha256& hash) {
  const fd::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {0, nullptr};
  const std::int64_t total = zip::HashFile(file.get(), hash);
  if (total < 0) return {0, systemError(path.string(), errno)};
  return {total, nullptr};
}

struct Totals {
  std::mutex mu;
  std::int64_t received = 0;
  int resumed = 0;
};

// Downloads one file into the store: resumes its partial file, checks its hash, renames it
// into place; a file whose bytes do not match is downloaded again, kTries times in all.
Err Download(problem::v1::ProblemService::Stub& stub, const Options& options, const Layout& l,
             const problem::v1::File& file, Totals& totals, Progress& progress) {
  const fs::path part = l.partial() / (file.sha256() + ".part");
  int waits = 0;  // answers of a busy server so far
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    std::error_code ec;
    if (fs::exists(part, ec) && static_cast<std::int64_t>(fs::file_size(part, ec)) > file.size()) {
      fs::remove(part, ec);  // not this file's start: begin anew
    }
    zip::Sha256 hash;
    auto have = HashInto(part, hash);
    if (have.err) return have.err;
    const std::int64_t offset = have.value;
    if (offset > 0) {
      std::lock_guard lock(totals.mu);
      ++totals.resumed;
    }
    if (offset < file.size()) {
      const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) return systemError(part.string(), errno);
      grpc::ClientContext context;
      prepare(context, options);
      problem::v1::ReadFileRequest request;
      request.set_problem_id(options.id);
      request.set_sha256(file.sha256());
      request.set_offset(offset);
      auto reader = stub.ReadFile(&context, request);
      problem::v1::ReadFileResponse piece;
      Err writeErr;
      while (!writeErr && reader->Read(&piece)) {
        const std::string& bytes = piece.chunk();
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
          writeErr = systemError(part.string(), errno);
          context.TryCancel();
          break;
        }
        hash.Update(bytes);
        std::lock_guard lock(totals.mu);
        totals.received += static_cast<std::int64_t>(bytes.size());
        progress.Update(totals.received, Progress::Clock::now());
      }
      const grpc::Status status = reader->Finish();
      ::close(fd);
      if (writeErr) return writeErr;
      if (!status.ok()) {
        // A busy or restarting server is asked again after a while, from where the download
        // stopped; any other failure ends the sync (the next one resumes it).
        const auto code = status.error_code();
        if ((code == grpc::StatusCode::RESOURCE_EXHAUSTED ||
             code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::ABORTED) &&
            waits < kWaits) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50 << std::min(waits, 6)) +
                                      std::chrono::milliseconds(std::rand() % 50));
          ++waits;
          --attempt;  // not a try of the bytes
          continue;
        }
        return errors::New(file.path() + ": " + FormatStatus(status));
      }
    }
    if (hash.Hex() == file.sha256()) {
      ::chmod(part.c_str(), 0444);
      fs::rename(part, l.file(file.sha256()), ec);
      if (ec) return FromErrorCode(l.file(file.sha256()).string(), ec);
      return nullptr;
    }
    fs::remove(part);
  }
  return errors::New("the bytes received for " + file.path() + " (" + file.sha256() +
                 ") did not match its SHA-256 in " + std::to_string(kTries) +
                 " tries: nothing of revision laid out");
}

// Lays the revision out in a folder of its own and renames it into place.
Err LayOut(const Layout& l, const problem::v1::Revision& r) {
  const fs::path target = l.tree(r.problem_id(), r.number());
  if (fs::exists(target)) return nullptr;
  const fs::path building =
      l.problem(r.problem_id()) / (".r" + std::to_string(r.number()) + ".tmp-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(building, ec);
  std::set<fs::path> made;  // each folder once: a revision has thousands of files in a few
  for (const auto& f : r.files()) {
    const fs::path to = building / f.path();
    if (made.insert(to.parent_path()).second) fs::create_directories(to.parent_path(), ec);
    if (ec) return FromErrorCode(to.parent_path().string(), ec);
    if (::link(l.file(f.sha256()).c_str(), to.c_str()) != 0) return systemError(to.string(), errno);
  }
  fs::create_directories(building, ec);
  fs::rename(building, target, ec);
  if (ec) {
    fs::remove_all(building);
    if (!fs::exists(target)) return FromErrorCode(target.string(), ec);
  }
  return nullptr;
}

// Points DIR/ID/current at tree rN, at once.
Err Switch(const Layout& l, const problem::v1::Revision& r) {
  const fs::path current = l.problem(r.problem_id()) / "current";
  const fs::path next = l.problem(r.problem_id()) / (".current.tmp-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(next, ec);
  fs::create_symlink("r" + std::to_string(r.number()), next, ec);
  if (ec) return FromErrorCode(next.string(), ec);
  fs::rename(next, current, ec);
  if (ec) return FromErrorCode(current.string(), ec);
  return nullptr;
}

// A file of the store no tree links: when it was last used, its size, where it is.
struct Unlinked {
  std::int64_t usedNs;
  std::int64_t size;
  fs::path path;
  bool operator<(const Unlinked& o) const { return usedNs < o.usedNs; }
};

// The store's total size, and its files that no tree links (one stat each).
std::int64_t StoreSize(const Layout& l, std::vector<Unlinked>& unlinked) {
  std::int64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(l.store(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += st.st_size;
    if (st.st_nlink == 1 && it->path().parent_path() != l.partial()) {
      unlinked.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                               st.st_mtim.tv_nsec,
                           st.st_size, it->path()});
    }
  }
  return total;
}

// Keeps the store within maxSize: first the least recently used files that no tree links,
// then the trees that no current link points at, oldest first, and their files.
std::int64_t Evict(const Layout& l, std::int64_t maxSize, std::ostream& err) {
  std::int64_t removed = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<Unlinked> candidates;
    std::int64_t total = StoreSize(l, candidates);
    std::sort(candidates.begin(), candidates.end());
    for (const Unlinked& c : candidates) {
      if (total <= maxSize) return removed;
      std::error_code ec;
      if (fs::remove(c.path, ec)) {
        total -= c.size;
        removed += c.size;
      }
    }
    if (total <= maxSize || round == 1) {
      if (total > maxSize) {
        err << "problemctl: the laid-out revisions need " << FormatBytes(total)
            << ", more than --max-size\n";
      }
      return removed;
    }
    // Trees no current link points at, oldest first.
    std::vector<std::pair<fs::file_time_type, fs::path>> trees;
    std::error_code ec;
    for (const auto& problem : fs::directory_iterator(l.dir, ec)) {
      if (!problem.is_directory() || problem.path() == l.store()) continue;
      const fs::path current = fs::read_symlink(problem.path() / "current", ec);
      for (const auto& tree : fs::directory_iterator(problem.path(), ec)) {
        const std::string name = tree.path().filename().string();
        if (name.size() < 2 || name[0] != 'r' || !tree.is_directory() || tree.path().filename() == current) continue;
        trees.emplace_back(tree.last_write_time(ec), tree.path());
      }
    }
    std::sort(trees.begin(), trees.end());
    for (const auto& [when, tree] : trees) fs::remove_all(tree, ec);
  }
  return removed;
}

}  // namespace

int RunSync(const Options& options, std::ostream& out, std::ostream& err, bool terminal) {
  const Layout l{options.package.path};
  std::error_code ec;
  fs::create_directories(l.partial(), ec);
  if (ec) return failed(err, FromErrorCode(l.partial().string(), ec).Text());
  // Syncs into one folder take turns.
  const int lock = ::open((l.dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    return failed(err, systemError((l.dir / ".lock").string(), errno).Text());
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};

  const auto stub = newStub(options);
  // The revision's thousands of small strings are parsed into an arena: one release at the
  // end instead of a free each (a warm sync is mostly this parse).
  google::protobuf::Arena arena;
  problem::v1::Revision& revision =
      *google::protobuf::Arena::CreateMessage<problem::v1::Revision>(&arena);
  {
    grpc::ClientContext context;
    Options shortCall = options;
    shortCall.timeout = std::min(options.timeout, kDefaultTimeout);
    prepare(context, shortCall);
    problem::v1::ReadRevisionRequest request;
    request.set_problem_id(options.id);
    request.set_revision(options.package.revision);
    const grpc::Status status = stub->ReadRevision(&context, request, &revision);
    if (!status.ok()) return callFailed(err, status);
  }
  const std::string where = (l.problem(options.id) / "current").string();
  auto evict = [&] {
    if (options.package.maxSize <= 0) return;
    const std::int64_t removed = Evict(l, options.package.maxSize, err);
    if (removed > 0) out << "removed " << FormatBytes(removed) << " of unused files\n";
  };
  if (fs::exists(l.tree(options.id, revision.number()))) {
    if (Err e = Switch(l, revision)) return failed(err, e.Text());
    out << "revision " << revision.number() << " of problem " << options.id
        << " is in place: nothing to download (" << where << ")\n";
    evict();
    return kExitOk;
  }

  // The files the store lacks, each once.
  std::map<std::string, const problem::v1::File*> missing;
  std::int64_t toReceive = 0;
  for (const auto& f : revision.files()) {
    if (fs::exists(l.file(f.sha256())) || missing.count(f.sha256()) != 0) continue;
    missing.emplace(f.sha256(), &f);
    toReceive += f.size();
  }
  std::vector<const problem::v1::File*> queue;
  std::set<fs::path> folders;  // the store's folders the downloads land in, made once here
  for (const auto& [sha, f] : missing) {
    queue.push_back(f);
    folders.insert(l.file(sha).parent_path());
  }
  for (const auto& folder : folders) {
    fs::create_directories(folder, ec);
    if (ec) return failed(err, FromErrorCode(folder.string(), ec).Text());
  }
  Progress progress(err, terminal, toReceive, Progress::Clock::now(), "received");
  Totals totals;
  const Err failure = sync::ForEachParallel<Err>(
      queue.size(), static_cast<std::size_t>(std::max(1, options.package.jobs)),
      [&](std::size_t, std::size_t i) {
        return Download(*stub, options, l, *queue[i], totals, progress);
      });
  if (failure) {
    progress.Abort();
    return failed(err, failure.Text());
  }
  progress.Done(totals.received, Progress::Clock::now());

  if (Err e = LayOut(l, revision)) return failed(err, e.Text());
  if (Err e = Switch(l, revision)) return failed(err, e.Text());
  // What this revision uses is the most recently used.
  for (const auto& f : revision.files()) {
    fs::last_write_time(l.file(f.sha256()), fs::file_time_type::clock::now(), ec);
  }
  out << "synced revision " << revision.number() << " of problem " << options.id << ": "
      << missing.size() << " files downloaded (" << FormatBytes(totals.received) << ", "
      << totals.resumed << " resumed), " << (revision.files_size() - static_cast<int>(missing.size()))
      << " in place; " << where << " -> r" << revision.number() << "\n";
  evict();
  return kExitOk;
}

}  // namespace tester::problemctl
