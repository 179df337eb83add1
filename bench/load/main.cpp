// load: a closed-loop load generator for problem.v1.ProblemService.
//
// N worker threads each make one call after another with a sync stub; the workers share
// --channels separate HTTP/2 connections (default one per 4 workers), so that one
// connection's framing does not cap the rate, and are spread over --processes client
// processes (default one per 16 workers), since one process's gRPC polling caps the rate
// of sync calls well below what a server can take (two processes of 32 workers made up to
// twice the calls/s of one of 64 against an empty server). The processes start their
// workers at one agreed instant and send their raw results to the parent, which reports. Calls that
// start after the warm-up and end inside the measured window count; the figures are throughput
// (calls/s, and MiB/s of test data for creations), latency percentiles of the successful calls, and
// failures by gRPC status name; a download (tests) counts its bytes as well. Only loopback targets
// are accepted; every run ends by itself after
// --duration or --count calls (bounded by --max-time), every call has a deadline.
//
//   load --address 127.0.0.1:PORT --method read|create|delete|empty|list|tests
//        [--concurrency N] [--duration 10s | --count N] [--warmup 1s] [--id N] [--id-from N]
//        [--chunk-size 64KiB] [--total-size 64MiB] [--page-size 50] [--view basic|full]
//        [--token T] [--json]
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "internal/lib/rpc/client_channel.h"
#include "proto/problem/v1/problem.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using tester::bench::ParseDuration;
using tester::bench::ParseInt;
using tester::bench::ParseSize;

enum class Method { Read, Create, Delete, Empty, List, Tests, File, Import, Export };

struct Options {
  std::string address;
  std::string lb;  // --lb: the channels' load-balancing policy; empty: gRPC's default
  Method method = Method::Read;
  std::string methodName = "read";
  int concurrency = 1;
  int channels = 0;   // 0: one per 4 workers
  int processes = 0;  // 0: one per 16 workers
  std::chrono::microseconds duration = std::chrono::seconds(10);
  std::int64_t count = 0;  // > 0: a fixed number of measured calls instead of a duration
  std::chrono::microseconds warmup = std::chrono::seconds(1);
  std::chrono::microseconds maxTime = std::chrono::minutes(10);
  std::chrono::microseconds timeout = std::chrono::seconds(60);
  std::int32_t id = 1;
  std::optional<std::int64_t> idFrom;
  std::uint64_t chunkSize = 64 * 1024;
  std::uint64_t totalSize = 64 * 1024 * 1024;
  std::int32_t pageSize = 50;
  problem::v1::ProblemView view = problem::v1::PROBLEM_VIEW_UNSPECIFIED;
  std::string token;
  bool idGiven = false;
  std::string outDir;   // tests: write each download to a file here
  bool kattis = false;  // export: as a Kattis package (--format kattis), else its own layout
  std::string sha256;   // file: the file's hash
  std::string package;  // import: the zip archive sent
  std::string name = "bench problem";
  std::string description = "Given $a$ and $b$, print $a+b$.";
  bool json = false;
  bool showReply = false;
};

void Usage(std::ostream& out) {
  out << "usage: load --address TARGET --method read|create|delete|empty|list|tests|file|import|export "
         "[options]\n"
         "  --address TARGET     HOST:PORT or any gRPC target on loopback, e.g.\n"
         "                       ipv4:127.0.0.1:50051,127.0.0.1:50052\n"
         "  --lb POLICY          pick_first (default) or round_robin over the target's addresses,\n"
         "                       with client-side health checking\n"
         "  --concurrency N      worker threads, each with one call in flight (default 1)\n"
         "  --channels N         HTTP/2 connections shared by the workers (default N/4)\n"
         "  --processes P        client processes sharing the workers (default N/16)\n"
         "  --duration D         measured time, e.g. 10s, 500ms (default 10s)\n"
         "  --count N            measure N calls instead of a duration\n"
         "  --warmup D           unmeasured calls first (default 1s)\n"
         "  --max-time D         hard stop for --count runs (default 10m)\n"
         "  --timeout D          deadline of each call (default 60s)\n"
         "  --id N               problem id for read, delete, empty and tests (default 1)\n"
         "  --id-from N          delete: ids N, N+1, ... one per call (warm-up included)\n"
         "  --chunk-size B       create: bytes per test chunk (default 64KiB)\n"
         "  --total-size B       create: test bytes per call (default 64MiB)\n"
         "  --page-size N        list: problems per page (default 50)\n"
         "  --view basic|full    read and list: the view asked for (default: none sent)\n"
         "  --token T            metadata \"token\" sent with every call\n"
         "  --name S, --description S   create: the problem's fields\n"
         "  --json               one JSON object on stdout instead of text\n"
         "  --show-reply         print the first successful reply on stderr\n"
         "empty calls ReadProblem, meant for a server that answers at once. list asks for the\n"
         "first page; tests downloads the test data of --id (MiB/s of what arrived); file reads\n"
         "the file --sha256 S of problem --id; import sends the zip archive --package FILE as a\n"
         "new problem, or as a revision of --id when given (MiB/s of the archive); export\n"
         "receives the archive of --id's active revision (--format own|kattis). --out-dir D\n"
         "writes each download of tests to a file of its own in D.\n"
         "exit: 0 all calls succeeded, 3 some failed, 1 no connection, 2 bad usage\n";
}

// Parses argv into options; false (after a message) on bad usage.
bool ParseOptions(int argc, char** argv, Options& o, bool& help) {
  auto bad = [](const std::string& what) {
    std::cerr << "load: " << what << "\n";
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    }
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg == "--show-reply") {
      o.showReply = true;
      continue;
    }
    if (i + 1 >= argc) return bad("missing value for " + arg);
    const std::string value = argv[++i];
    auto duration = [&](std::chrono::microseconds& out) {
      const auto d = ParseDuration(value);
      if (!d) return bad("bad duration for " + arg + ": " + value);
      out = *d;
      return true;
    };
    auto size = [&](std::uint64_t& out) {
      const auto s = ParseSize(value);
      if (!s) return bad("bad size for " + arg + ": " + value);
      out = *s;
      return true;
    };
    auto integer = [&](std::int64_t low, std::int64_t high, std::int64_t& out) {
      const auto n = ParseInt(value);
      if (!n || *n < low || *n > high) return bad("bad number for " + arg + ": " + value);
      out = *n;
      return true;
    };
    std::int64_t n = 0;
    bool ok = true;
    if (arg == "--address") {
      o.address = value;
    } else if (arg == "--method") {
      o.methodName = value;
      if (value == "read") {
        o.method = Method::Read;
      } else if (value == "create") {
        o.method = Method::Create;
      } else if (value == "delete") {
        o.method = Method::Delete;
      } else if (value == "empty") {
        o.method = Method::Empty;
      } else if (value == "list") {
        o.method = Method::List;
      } else if (value == "tests") {
        o.method = Method::Tests;
      } else if (value == "file") {
        o.method = Method::File;
      } else if (value == "import") {
        o.method = Method::Import;
      } else if (value == "export") {
        o.method = Method::Export;
      } else {
        return bad("unknown method " + value);
      }
    } else if (arg == "--concurrency") {
      ok = integer(1, 4096, n);
      o.concurrency = static_cast<int>(n);
    } else if (arg == "--channels") {
      ok = integer(1, 4096, n);
      o.channels = static_cast<int>(n);
    } else if (arg == "--processes") {
      ok = integer(1, 64, n);
      o.processes = static_cast<int>(n);
    } else if (arg == "--duration") {
      ok = duration(o.duration);
    } else if (arg == "--count") {
      ok = integer(1, 100'000'000, o.count);
    } else if (arg == "--warmup") {
      ok = duration(o.warmup);
    } else if (arg == "--max-time") {
      ok = duration(o.maxTime);
    } else if (arg == "--timeout") {
      ok = duration(o.timeout);
    } else if (arg == "--id") {
      ok = integer(0, INT32_MAX, n);
      o.id = static_cast<std::int32_t>(n);
      o.idGiven = true;
    } else if (arg == "--id-from") {
      ok = integer(0, INT32_MAX, n);
      o.idFrom = n;
    } else if (arg == "--sha256") {
      o.sha256 = value;
    } else if (arg == "--package") {
      o.package = value;
    } else if (arg == "--out-dir") {
      o.outDir = value;
    } else if (arg == "--format") {
      if (value != "kattis" && value != "own") return bad("--format is kattis or own");
      o.kattis = value == "kattis";
    } else if (arg == "--chunk-size") {
      ok = size(o.chunkSize);
    } else if (arg == "--total-size") {
      ok = size(o.totalSize);
    } else if (arg == "--lb") {
      if (auto [config, err] = tester::rpc::LbServiceConfig(value); err) return bad(err.Text());
      o.lb = value;
    } else if (arg == "--page-size") {
      ok = integer(0, INT32_MAX, n);
      o.pageSize = static_cast<std::int32_t>(n);
    } else if (arg == "--view") {
      if (value == "basic") {
        o.view = problem::v1::PROBLEM_VIEW_BASIC;
      } else if (value == "full") {
        o.view = problem::v1::PROBLEM_VIEW_FULL;
      } else {
        return bad("unknown view " + value);
      }
    } else if (arg == "--token") {
      o.token = value;
    } else if (arg == "--name") {
      o.name = value;
    } else if (arg == "--description") {
      o.description = value;
    } else {
      return bad("unknown flag " + arg);
    }
    if (!ok) return false;
  }
  if (o.address.empty()) return bad("--address is required");
  // Every address of a target such as ipv4:127.0.0.1:1,127.0.0.1:2.
  {
    std::string list = o.address;
    for (const char* scheme : {"ipv4:", "ipv6:"}) {
      if (list.starts_with(scheme)) list = list.substr(std::string(scheme).size());
    }
    for (size_t start = 0;;) {
      const size_t end = list.find(',', start);
      const std::string one = list.substr(start, end - start);
      if (!tester::bench::IsLoopbackAddress(one)) {
        return bad("refusing non-loopback address " + o.address);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (o.method == Method::Create && o.chunkSize == 0 && o.totalSize > 0) {
    return bad("--chunk-size must be positive");
  }
  if (o.method == Method::Create && o.chunkSize > 4 * 1024 * 1024 - 64) {
    return bad("--chunk-size must stay under the 4 MiB message limit");
  }
  if (o.duration.count() == 0 && o.count == 0) return bad("--duration must be positive");
  if (o.channels == 0) o.channels = (o.concurrency + 3) / 4;
  o.channels = std::min(o.channels, o.concurrency);
  if (o.processes == 0) o.processes = (o.concurrency + 15) / 16;
  o.processes =
      std::min({o.processes, o.channels,
                o.count > 0 ? static_cast<int>(std::min<std::int64_t>(o.count, 64)) : 64});
  return true;
}

// What one process saw inside the measured window.
struct Summary {
  static constexpr int kCodes = 17;       // OK .. UNAUTHENTICATED; others count as UNKNOWN
  std::vector<std::int64_t> latenciesUs;  // successful calls only
  std::array<std::int64_t, kCodes> failures{};
  std::int64_t bytes = 0;  // test bytes of successful creations and downloads
  Clock::time_point lastEnd{};

  void Add(const Summary& other) {
    latenciesUs.insert(latenciesUs.end(), other.latenciesUs.begin(), other.latenciesUs.end());
    for (int i = 0; i < kCodes; ++i) failures[i] += other.failures[i];
    bytes += other.bytes;
    lastEnd = std::max(lastEnd, other.lastEnd);
  }
};

std::string StatusName(int code) {
  static const char* const kNames[Summary::kCodes] = {"OK",
                                                      "CANCELLED",
                                                      "UNKNOWN",
                                                      "INVALID_ARGUMENT",
                                                      "DEADLINE_EXCEEDED",
                                                      "NOT_FOUND",
                                                      "ALREADY_EXISTS",
                                                      "PERMISSION_DENIED",
                                                      "RESOURCE_EXHAUSTED",
                                                      "FAILED_PRECONDITION",
                                                      "ABORTED",
                                                      "OUT_OF_RANGE",
                                                      "UNIMPLEMENTED",
                                                      "INTERNAL",
                                                      "UNAVAILABLE",
                                                      "DATA_LOSS",
                                                      "UNAUTHENTICATED"};
  return kNames[code];
}

// Pipes carry a summary as int64 words: lastEnd (ns of the steady clock, which is the
// system-wide CLOCK_MONOTONIC), bytes, the failure counts, the number of latencies, then them.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendSummary(int fd, const Summary& s) {
  std::vector<std::int64_t> words;
  words.push_back(
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.lastEnd.time_since_epoch()).count());
  words.push_back(s.bytes);
  words.insert(words.end(), s.failures.begin(), s.failures.end());
  words.push_back(static_cast<std::int64_t>(s.latenciesUs.size()));
  words.insert(words.end(), s.latenciesUs.begin(), s.latenciesUs.end());
  return WriteAll(fd, words.data(), words.size() * sizeof(std::int64_t));
}

bool ReceiveSummary(int fd, Summary& s) {
  std::int64_t head[2 + Summary::kCodes + 1];
  if (!ReadAll(fd, head, sizeof head)) return false;
  s.lastEnd = Clock::time_point(std::chrono::nanoseconds(head[0]));
  s.bytes = head[1];
  std::copy(head + 2, head + 2 + Summary::kCodes, s.failures.begin());
  const std::int64_t n = head[2 + Summary::kCodes];
  if (n < 0 || n > 1'000'000'000) return false;
  s.latenciesUs.resize(static_cast<size_t>(n));
  return ReadAll(fd, s.latenciesUs.data(), s.latenciesUs.size() * sizeof(std::int64_t));
}

// This process's part of the run: its workers, connections, calls to count, and where its
// ids start.
struct Share {
  int index = 0;
  int workers = 1;
  int channels = 1;
  std::int64_t count = 0;
};

// Splits total into parts as equal as can be; the first ones get the remainder.
std::int64_t Part(std::int64_t total, int parts, int index) {
  return total / parts + (index < total % parts ? 1 : 0);
}

// The calls of one process.
class Runner {
 public:
  Runner(const Options& options, const Share& share) : o_(options), share_(share) {
    if (o_.method == Method::Create) {
      chunk_.resize(o_.chunkSize);
      for (size_t i = 0; i < chunk_.size(); ++i) {
        chunk_[i] = static_cast<char>(i % 64 == 63 ? '\n' : 'a' + i % 26);
      }
    }
  }

  // Opens the channels and waits until each is connected; false when one is not.
  bool Connect() {
    for (int i = 0; i < share_.channels; ++i) {
      grpc::ChannelArguments args;
      // Separate subchannel pools, or gRPC would share one connection among the channels.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt("tester.bench.channel", i);
      // Full-view replies may pass gRPC's default 4 MiB.
      args.SetMaxReceiveMessageSize(64 << 20);
      auto channel = tester::rpc::NewClientChannel(o_.address, o_.lb, args).value;
      if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
        std::cerr << "load: cannot connect to " << o_.address << "\n";
        return false;
      }
      stubs_.push_back(problem::v1::ProblemService::NewStub(channel));
    }
    return true;
  }

  // Starts the workers at start (warm-up first) and waits for them.
  Summary Run(Clock::time_point start) {
    std::this_thread::sleep_until(start);
    measureFrom_ = start + o_.warmup;
    measureTo_ = o_.count > 0 ? measureFrom_ + o_.maxTime : measureFrom_ + o_.duration;
    std::vector<Summary> results(static_cast<size_t>(share_.workers));
    std::vector<std::thread> threads;
    threads.reserve(results.size());
    for (int i = 0; i < share_.workers; ++i) {
      threads.emplace_back([this, i, &results] { Work(i, results[static_cast<size_t>(i)]); });
    }
    for (auto& t : threads) t.join();
    Summary total;
    for (const auto& r : results) total.Add(r);
    return total;
  }

 private:
  void Work(int index, Summary& result) {
    auto& stub = *stubs_[static_cast<size_t>(index % share_.channels)];
    while (true) {
      const auto begin = Clock::now();
      if (begin >= measureTo_) break;
      const bool measured = begin >= measureFrom_;
      if (measured && share_.count > 0 && tickets_.fetch_add(1) >= share_.count) break;
      std::uint64_t bytes = 0;
      const grpc::Status status = Call(stub, bytes);
      const auto end = Clock::now();
      if (!measured || end > measureTo_) continue;
      result.lastEnd = end;
      if (status.ok()) {
        result.latenciesUs.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count());
        result.bytes += static_cast<std::int64_t>(bytes);
      } else {
        const int code = static_cast<int>(status.error_code());
        ++result.failures[code > 0 && code < Summary::kCodes ? code : 2];
      }
    }
  }

  void Prepare(grpc::ClientContext& context) const {
    context.set_deadline(std::chrono::system_clock::now() + o_.timeout);
    if (!o_.token.empty()) context.AddMetadata("token", o_.token);
  }

  // Delete ids: process k of P takes from-k, from-k+P, from-k+2P, ...
  std::int32_t NextId() {
    if (!o_.idFrom) return o_.id;
    return static_cast<std::int32_t>(*o_.idFrom + share_.index +
                                     static_cast<std::int64_t>(o_.processes) * nextId_++);
  }

  void Show(const grpc::Status& status, const google::protobuf::Message& reply) {
    if (o_.showReply && status.ok() && !shown_.exchange(true)) {
      std::cerr << reply.GetTypeName() << " {\n" << reply.DebugString() << "}" << std::endl;
    }
  }

  grpc::Status Call(problem::v1::ProblemService::Stub& stub, std::uint64_t& bytes) {
    grpc::ClientContext context;
    Prepare(context);
    switch (o_.method) {
      case Method::Read:
      case Method::Empty: {
        problem::v1::ReadProblemRequest request;
        request.set_id(o_.id);
        request.set_view(o_.view);
        problem::v1::ReadProblemResponse response;
        grpc::Status status = stub.ReadProblem(&context, request, &response);
        Show(status, response);
        return status;
      }
      case Method::Delete: {
        problem::v1::DeleteProblemRequest request;
        request.set_id(NextId());
        google::protobuf::Empty response;
        return stub.DeleteProblem(&context, request, &response);
      }
      case Method::Create:
        return Create(stub, context, bytes);
      case Method::List: {
        problem::v1::ListProblemsRequest request;
        request.set_page_size(o_.pageSize);
        request.set_view(o_.view);
        problem::v1::ListProblemsResponse response;
        grpc::Status status = stub.ListProblems(&context, request, &response);
        Show(status, response);
        return status;
      }
      case Method::Tests:
        return Download(stub, context, bytes);
      case Method::File:
        return ReadFile(stub, context, bytes);
      case Method::Import:
        return Import(stub, context, bytes);
      case Method::Export: {
        problem::v1::ExportPackageRequest request;
        request.set_problem_id(o_.id);
        request.set_format(o_.kattis ? problem::v1::PACKAGE_FORMAT_KATTIS
                                     : problem::v1::PACKAGE_FORMAT_UNSPECIFIED);
        auto reader = stub.ExportPackage(&context, request);
        problem::v1::ExportPackageResponse message;
        std::uint64_t received = 0;
        while (reader->Read(&message)) received += message.chunk().size();
        grpc::Status status = reader->Finish();
        if (status.ok()) bytes = received;
        return status;
      }
    }
    return {grpc::StatusCode::INTERNAL, "unknown method"};
  }

  grpc::Status Create(problem::v1::ProblemService::Stub& stub, grpc::ClientContext& context,
                      std::uint64_t& bytes) {
    problem::v1::CreateProblemResponse response;
    auto writer = stub.CreateProblem(&context, &response);
    problem::v1::CreateProblemRequest first;
    auto* problem = first.mutable_problem();
    problem->set_name(o_.name);
    problem->set_description(o_.description);
    problem->set_time_limit(1000);
    problem->set_memory_limit(256);
    bool open = writer->Write(first);
    problem::v1::CreateProblemRequest next;
    std::uint64_t sent = 0;
    while (open && sent < o_.totalSize) {
      const auto n = std::min<std::uint64_t>(o_.chunkSize, o_.totalSize - sent);
      next.mutable_test()->set_chunk(chunk_.data(), n);
      open = writer->Write(next);
      if (open) sent += n;
    }
    if (open) writer->WritesDone();
    grpc::Status status = writer->Finish();
    if (status.ok()) bytes = sent;
    Show(status, response);
    return status;
  }

  grpc::Status Download(problem::v1::ProblemService::Stub& stub, grpc::ClientContext& context,
                        std::uint64_t& bytes) {
    problem::v1::ReadProblemTestsRequest request;
    request.set_id(o_.id);
    auto reader = stub.ReadProblemTests(&context, request);
    problem::v1::ReadProblemTestsResponse message;
    std::uint64_t received = 0;
    // With --out-dir each download is written to a file of its own, as a judge keeps it.
    std::FILE* out = nullptr;
    if (!o_.outDir.empty()) {
      const std::string path = o_.outDir + "/" + std::to_string(::getpid()) + "-" +
                               std::to_string(outFiles_++) + ".bin";
      out = std::fopen(path.c_str(), "wb");
      if (out == nullptr) return {grpc::StatusCode::INTERNAL, "can't create " + path};
    }
    while (reader->Read(&message)) {
      received += message.chunk().size();
      if (out != nullptr) std::fwrite(message.chunk().data(), 1, message.chunk().size(), out);
    }
    if (out != nullptr) std::fclose(out);
    grpc::Status status = reader->Finish();
    if (status.ok()) bytes = received;
    return status;
  }

  grpc::Status ReadFile(problem::v1::ProblemService::Stub& stub, grpc::ClientContext& context,
                        std::uint64_t& bytes) {
    problem::v1::ReadFileRequest request;
    request.set_problem_id(o_.id);
    request.set_sha256(o_.sha256);
    auto reader = stub.ReadFile(&context, request);
    problem::v1::ReadFileResponse message;
    std::uint64_t received = 0;
    while (reader->Read(&message)) received += message.chunk().size();
    grpc::Status status = reader->Finish();
    if (status.ok()) bytes = received;
    return status;
  }

  // The archive of --package as a new problem (or a revision of --id, when given), read
  // from the file in --chunk-size pieces.
  grpc::Status Import(problem::v1::ProblemService::Stub& stub, grpc::ClientContext& context,
                      std::uint64_t& bytes) {
    std::FILE* in = std::fopen(o_.package.c_str(), "rb");
    if (in == nullptr) return {grpc::StatusCode::INVALID_ARGUMENT, "can't open " + o_.package};
    problem::v1::ImportPackageResponse response;
    auto writer = stub.ImportPackage(&context, &response);
    problem::v1::ImportPackageRequest header;
    header.mutable_header()->set_problem_id(o_.idGiven ? o_.id : 0);
    bool open = writer->Write(header);
    problem::v1::ImportPackageRequest next;
    std::string buffer(o_.chunkSize, '\0');
    std::uint64_t sent = 0;
    while (open) {
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
      if (n == 0) break;
      next.set_chunk(buffer.data(), n);
      open = writer->Write(next);
      if (open) sent += n;
    }
    std::fclose(in);
    if (open) writer->WritesDone();
    grpc::Status status = writer->Finish();
    if (status.ok()) bytes = sent;
    Show(status, response);
    return status;
  }

  const Options& o_;
  std::atomic<std::int64_t> outFiles_{0};
  const Share share_;
  std::string chunk_;
  std::vector<std::unique_ptr<problem::v1::ProblemService::Stub>> stubs_;
  std::atomic<std::int64_t> tickets_{0};
  std::atomic<std::int64_t> nextId_{0};
  std::atomic<bool> shown_{false};
  Clock::time_point measureFrom_, measureTo_;
};

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Report(const Options& o, Summary& s, Clock::time_point measureFrom) {
  std::vector<std::int64_t>& latencies = s.latenciesUs;
  std::sort(latencies.begin(), latencies.end());
  std::map<std::string, std::int64_t> failures;
  std::int64_t failed = 0;
  for (int i = 1; i < Summary::kCodes; ++i) {
    if (s.failures[i] == 0) continue;
    failures[StatusName(i)] = s.failures[i];
    failed += s.failures[i];
  }
  const auto ok = static_cast<std::int64_t>(latencies.size());
  // A counted run ends with its last call; a timed run lasts its whole window.
  const double seconds =
      o.count > 0 ? std::max(0.0, std::chrono::duration<double>(s.lastEnd - measureFrom).count())
                  : std::chrono::duration<double>(o.duration).count();
  auto percentile = [&](double p) -> std::int64_t {
    if (latencies.empty()) return 0;
    auto rank = static_cast<size_t>(p * static_cast<double>(latencies.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, latencies.size());
    return latencies[rank - 1];
  };
  double mean = 0;
  for (auto l : latencies) mean += static_cast<double>(l);
  if (!latencies.empty()) mean /= static_cast<double>(latencies.size());
  const std::int64_t max = latencies.empty() ? 0 : latencies.back();
  const double callsPerSecond = seconds > 0 ? static_cast<double>(ok) / seconds : 0;
  const double mibPerSecond =
      seconds > 0 ? static_cast<double>(s.bytes) / (1024.0 * 1024.0) / seconds : 0;
  const double cpu = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);

  if (o.json) {
    nlohmann::json j = {
        {"method", o.methodName},
        {"address", o.address},
        {"concurrency", o.concurrency},
        {"channels", o.channels},
        {"processes", o.processes},
        {"seconds", seconds},
        {"calls", ok + failed},
        {"ok", ok},
        {"failed", failed},
        {"errors", failures},
        {"calls_per_s", callsPerSecond},
        {"latency_us",
         {{"p50", percentile(0.50)},
          {"p90", percentile(0.90)},
          {"p99", percentile(0.99)},
          {"max", max},
          {"mean", mean}}},
        {"client_cpu_s", cpu},
    };
    if (o.method == Method::Create) {
      j["mib_per_s"] = mibPerSecond;
      j["bytes"] = s.bytes;
      j["chunk_size"] = o.chunkSize;
      j["total_size"] = o.totalSize;
    }
    if (o.method == Method::Tests || o.method == Method::File || o.method == Method::Import ||
        o.method == Method::Export) {
      j["mib_per_s"] = mibPerSecond;
      j["bytes"] = s.bytes;
    }
    if (o.method == Method::List) j["page_size"] = o.pageSize;
    std::cout << j.dump() << std::endl;
    return;
  }
  std::cout << "method " << o.methodName << " on " << o.address << ", concurrency " << o.concurrency
            << ", " << o.channels << " connection(s), " << o.processes << " process(es), "
            << seconds << " s measured\n";
  std::cout << "calls " << ok + failed << "  ok " << ok << "  failed " << failed << "\n";
  std::cout << "throughput " << callsPerSecond << " calls/s";
  if (o.method == Method::Create || o.method == Method::Tests || o.method == Method::File ||
      o.method == Method::Import || o.method == Method::Export) {
    std::cout << ", " << mibPerSecond << " MiB/s";
  }
  std::cout << "\n";
  std::cout << "latency us  p50 " << percentile(0.5) << "  p90 " << percentile(0.9) << "  p99 "
            << percentile(0.99) << "  max " << max << "  mean " << static_cast<std::int64_t>(mean)
            << "\n";
  for (const auto& [name, n] : failures) std::cout << "error " << name << " " << n << "\n";
  std::cout << "client cpu " << cpu << " s" << std::endl;
}

Share ShareOf(const Options& o, int index) {
  Share share;
  share.index = index;
  share.workers = static_cast<int>(Part(o.concurrency, o.processes, index));
  share.channels =
      static_cast<int>(std::max<std::int64_t>(1, Part(o.channels, o.processes, index)));
  share.channels = std::min(share.channels, share.workers);
  share.count = o.count > 0 ? Part(o.count, o.processes, index) : 0;
  return share;
}

// Runs the shares in child processes; gRPC is never touched in this process before the
// forks. Exit status for main.
int RunForked(const Options& o) {
  // Time for every child to connect before the workers start together.
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int i = 0; i < o.processes; ++i) {
    int fds[2];
    if (pipe(fds) != 0) {
      std::cerr << "load: pipe failed\n";
      return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::cerr << "load: fork failed\n";
      return 1;
    }
    if (pid == 0) {
      close(fds[0]);
      for (int fd : pipes) close(fd);
      Runner runner(o, ShareOf(o, i));
      if (!runner.Connect()) _exit(1);
      const Summary summary = runner.Run(start);
      _exit(SendSummary(fds[1], summary) ? 0 : 1);
    }
    close(fds[1]);
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }
  Summary total;
  bool complete = true;
  for (size_t i = 0; i < children.size(); ++i) {
    Summary part;
    if (ReceiveSummary(pipes[i], part)) {
      total.Add(part);
    } else {
      complete = false;
    }
    close(pipes[i]);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  if (!complete) return 1;
  Report(o, total, start + o.warmup);
  return std::any_of(total.failures.begin(), total.failures.end(),
                     [](std::int64_t n) { return n > 0; })
             ? 3
             : 0;
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Options options;
  bool help = false;
  if (!ParseOptions(argc, argv, options, help)) {
    Usage(std::cerr);
    return 2;
  }
  if (help) {
    Usage(std::cout);
    return 0;
  }
  if (options.processes > 1) return RunForked(options);
  Runner runner(options, ShareOf(options, 0));
  if (!runner.Connect()) return 1;
  const auto start = Clock::now();
  Summary summary = runner.Run(start);
  Report(options, summary, start + options.warmup);
  return std::any_of(summary.failures.begin(), summary.failures.end(),
                     [](std::int64_t n) { return n > 0; })
             ? 3
             : 0;
}
