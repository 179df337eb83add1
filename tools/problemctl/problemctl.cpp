#include "tools/problemctl/problemctl.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/lib/fd/unique_fd.h"
#include "internal/lib/rpc/client_channel.h"
#include "proto/problem/v1/problem.grpc.pb.h"
#include "tools/problemctl/calls.h"
#include "tools/problemctl/download_target.h"
#include "tools/problemctl/packages.h"
#include "tools/problemctl/format.h"
#include "tools/problemctl/progress.h"

namespace tester::problemctl {
namespace {

using errors::Err;
using errors::Result;
using fd::unique_fd;
using problem::v1::ProblemService;

// The statement: a whole text file, small enough to travel in the first message.
Result<std::string> readStatement(const std::string& path, std::size_t room) {
  Result<OpenFile> opened = openForReading(path);
  if (opened.err) return {{}, opened.err};
  std::string text;
  constexpr std::size_t kStep = 64 << 10;
  for (;;) {
    const std::size_t old = text.size();
    text.resize(old + kStep);
    Result<std::size_t> got = readFull(opened.value.file.get(), path, text.data() + old, kStep);
    if (got.err) return {{}, got.err};
    // Cuts off the part of the step that was not filled, which would otherwise stay in the text as
    // null characters.
    text.resize(old + got.value);
    if (text.size() > room) {
      return {{},
              errors::New(path + ": statement too large (at most " +
                          FormatBytes(static_cast<std::int64_t>(room)) + " with the name)")};
    }
    // A file of exactly 64 KiB fills the first step and takes a second one that reads 0 bytes.
    if (got.value < kStep) break;
  }
  // Checked on the whole text, since a character may lie across two steps.
  if (!IsUtf8(text)) return {{}, errors::New(path + ": statement is not UTF-8 text")};
  return {std::move(text), nullptr};
}

// The statement of a create or update: it travels in one message with the name.
Result<std::string> readStatementFor(const CreateOptions& fields) {
  const auto limit = static_cast<std::size_t>(kMaxChunkSize);
  // The sizes are unsigned, so a name longer than the limit would wrap round to a huge room. With
  // 0 only an empty statement passes.
  const std::size_t room = fields.name.size() < limit ? limit - fields.name.size() : 0;
  return readStatement(fields.statementPath, room);
}

// The basic view is sent as the field's default, so that the request is byte for byte the
// one of a client that knows no views.
problem::v1::ProblemView wireView(View view) {
  return view == View::Full ? problem::v1::PROBLEM_VIEW_FULL
                            : problem::v1::PROBLEM_VIEW_UNSPECIFIED;
}

int runCreate(const Options& options, std::ostream& out, std::ostream& err, bool terminal) {
  const CreateOptions& create = options.create;
  // Both files are checked before the call, so a typo costs no round trip.
  Result<std::string> statement = readStatementFor(create);
  if (statement.err) return failed(err, statement.err.Text());
  Result<OpenFile> tests = openForReading(create.testsPath);
  if (tests.err) return failed(err, tests.err.Text());

  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::CreateProblemResponse response;
  const std::unique_ptr<grpc::ClientWriter<problem::v1::CreateProblemRequest>> writer =
      stub->CreateProblem(&context, &response);

  problem::v1::CreateProblemRequest first;
  auto* fields = first.mutable_problem();
  fields->set_name(create.name);
  fields->set_description(std::move(statement.value));
  fields->set_time_limit(create.timeLimit);
  fields->set_memory_limit(create.memoryLimit);
  for (const TestGroup& group : create.groups) {
    auto* sent = fields->add_test_groups();
    sent->set_testing_strategy(group.strategy);
    sent->set_test_amount(group.amount);
  }

  Progress progress(err, terminal, tests.value.size, Progress::Clock::now());
  bool writable = writer->Write(first);
  problem::v1::CreateProblemRequest message;
  if (int code = SendFile(*writer, context, tests.value, create.testsPath,
                          static_cast<std::size_t>(create.chunkSize), message,
                          *message.mutable_test()->mutable_chunk(), progress, err, writable)) {
    return code;
  }
  const grpc::Status status = writer->Finish();
  if (!status.ok()) {
    const int code = callFailed(err, status);
    // With these the service may have stored the problem before the answer was lost.
    if (status.error_code() == grpc::StatusCode::UNKNOWN ||
        status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
        status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      err << "problemctl: the problem may have been stored all the same: look for \"" << create.name
          << "\" with `problemctl list` before you create it again\n";
    }
    return code;
  }
  out << "created problem " << response.id() << '\n';
  return kExitOk;
}

int runRead(const Options& options, std::ostream& out, std::ostream& err) {
  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::ReadProblemRequest request;
  request.set_id(options.id);
  problem::v1::ReadProblemResponse response;
  // The same view goes to the formatter below, so what is printed matches what was asked for.
  request.set_view(wireView(options.view));
  const grpc::Status status = stub->ReadProblem(&context, request, &response);
  if (!status.ok()) return callFailed(err, status);
  out << (options.json ? ProblemJson(response.problem(), options.view)
                       : FormatProblem(response.problem(), options.view));
  return kExitOk;
}

int runDelete(const Options& options, std::ostream& out, std::ostream& err) {
  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::DeleteProblemRequest request;
  request.set_id(options.id);
  google::protobuf::Empty response;
  const grpc::Status status = stub->DeleteProblem(&context, request, &response);
  if (!status.ok()) return callFailed(err, status);
  out << "deleted problem " << options.id << '\n';
  return kExitOk;
}

// Borrows the create options for the name, limits and statement path; their groups and tests file
// are not used, so this sends no test data.
int runUpdate(const Options& options, std::ostream& out, std::ostream& err) {
  const CreateOptions& fields = options.create;
  Result<std::string> statement = readStatementFor(fields);
  if (statement.err) return failed(err, statement.err.Text());
  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::UpdateProblemRequest request;
  request.set_id(options.id);
  request.set_name(fields.name);
  request.set_description(std::move(statement.value));
  request.set_time_limit(fields.timeLimit);
  request.set_memory_limit(fields.memoryLimit);
  google::protobuf::Empty response;
  const grpc::Status status = stub->UpdateProblem(&context, request, &response);
  if (!status.ok()) return callFailed(err, status);
  out << "updated problem " << options.id << '\n';
  return kExitOk;
}

// Collects every wanted page before printing, so a failure on a later page leaves out empty. In
// the loop token names the page to ask for; after it, token is where a further listing would
// start, or empty at the end.
int runList(const Options& options, std::ostream& out, std::ostream& err) {
  const auto stub = newStub(options);
  std::vector<ProblemReply> problems;
  std::string token = options.list.pageToken;
  for (;;) {
    // Made anew for each page, which also gives each page the full timeout instead of a share of
    // it.
    grpc::ClientContext context;
    prepare(context, options);
    problem::v1::ListProblemsRequest request;
    request.set_page_size(options.list.pageSize);
    request.set_page_token(token);
    request.set_view(wireView(options.view));
    problem::v1::ListProblemsResponse response;
    const grpc::Status status = stub->ListProblems(&context, request, &response);
    if (!status.ok()) return callFailed(err, status);
    for (ProblemReply& problem : *response.mutable_problems()) {
      // The table shows neither text; a long --all need not hold them.
      if (!options.json) {
        problem.clear_description();
        problem.clear_statement_html();
      }
      // Moving the elements out leaves their number in the response unchanged, so the
      // problems_size check below still holds.
      problems.push_back(std::move(problem));
    }
    if (!options.list.all || response.next_page_token().empty()) {
      token = response.next_page_token();
      break;
    }
    if (response.next_page_token() == token || response.problems_size() == 0) {
      // A server that does not move on would keep us here for ever.
      return failed(err,
                    "the server's next page token does not move on: " + response.next_page_token());
    }
    token = response.next_page_token();
  }
  if (options.json) {
    out << ProblemListJson(problems, token, options.view);
    return kExitOk;
  }
  out << FormatProblemTable(problems, options.view);
  if (!token.empty()) {
    // Goes to err so that out holds the table alone; the JSON form carries the token in its object
    // instead.
    err << "problemctl: more problems follow: --page-token " << token << " (or --all)\n";
  }
  return kExitOk;
}

// The size of the stored test data, for the progress display: -1 when it cannot be had
// (the download itself then tells why).
std::int64_t testDataSize(ProblemService::Stub& stub, const Options& options) {
  grpc::ClientContext context;
  Options shortCall = options;
  // A timeout chosen for a long download is capped here, so that a size needed only beforehand
  // cannot hold things up that long. prepare reads the timeout from the options, hence the copy.
  shortCall.timeout = std::min(options.timeout, kDefaultTimeout);
  prepare(context, shortCall);
  problem::v1::ReadProblemRequest request;
  request.set_id(options.id);
  request.set_view(problem::v1::PROBLEM_VIEW_FULL);
  problem::v1::ReadProblemResponse response;
  if (!stub.ReadProblem(&context, request, &response).ok()) return -1;
  const std::int64_t size = response.problem().test_data_size();
  // A size of 0 is treated as unknown as well, which turns off the completeness check in runTests.
  return size > 0 ? size : -1;
}

int runTests(const Options& options, std::ostream& out, std::ostream& err, bool terminal) {
  // The target is checked before the call, so a typo costs no download.
  Result<DownloadTarget> download = DownloadTarget::Open(options.outputPath, out);
  if (download.err) return failed(err, download.err.Text());

  const auto stub = newStub(options);
  const std::int64_t total = testDataSize(*stub, options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::ReadProblemTestsRequest request;
  request.set_id(options.id);
  const std::unique_ptr<grpc::ClientReader<problem::v1::ReadProblemTestsResponse>> reader =
      stub->ReadProblemTests(&context, request);

  Progress progress(err, terminal, total, Progress::Clock::now(), "received");
  std::int64_t received = 0;
  if (int code = ReceiveInto(*reader, context, download.value, progress, err, received)) {
    return code;
  }
  if (total >= 0 && received != total) {
    progress.Abort();
    return failed(err, "download incomplete: received " + std::to_string(received) +
                           " bytes of the " + std::to_string(total) + " stored");
  }
  progress.Done(received, Progress::Clock::now());
  if (Err committed = download.value.Commit()) return failed(err, committed.Text());
  if (options.outputPath != kStdoutPath) {
    out << "wrote the tests of problem " << options.id << " to " << options.outputPath << " ("
        << FormatBytes(received) << ")\n";
  }
  return kExitOk;
}

}  // namespace

int Run(const std::vector<std::string>& args, const Env& env, std::ostream& out, std::ostream& err,
        bool errIsTerminal) {
  if (args.empty()) {
    err << HelpText(Command::None);
    return kExitUsage;
  }
  Result<Options> parsed = ParseArgs(args, env);
  if (parsed.err) {
    err << "problemctl: " << parsed.err.Text() << "\nRun \"problemctl --help\" for usage.\n";
    return kExitUsage;
  }
  const Options& options = parsed.value;
  if (options.help) {
    out << HelpText(options.command);
    return kExitOk;
  }
  switch (options.command) {
    case Command::Create:
      return runCreate(options, out, err, errIsTerminal);
    case Command::Read:
      return runRead(options, out, err);
    case Command::Delete:
      return runDelete(options, out, err);
    case Command::List:
      return runList(options, out, err);
    case Command::Update:
      return runUpdate(options, out, err);
    case Command::Tests:
      return runTests(options, out, err, errIsTerminal);
    case Command::Import:
      return RunImport(options, out, err, errIsTerminal);
    case Command::Revisions:
      return RunRevisions(options, out, err);
    case Command::Revision:
      return RunRevision(options, out, err);
    case Command::Activate:
      return RunActivate(options, out, err);
    case Command::DeleteRevision:
      return RunDeleteRevision(options, out, err);
    case Command::File:
      return RunFile(options, out, err, errIsTerminal);
    case Command::Sync:
      return RunSync(options, out, err, errIsTerminal);
    case Command::None:
      break;
  }
  return kExitUsage;  // ParseArgs gives a command unless help was asked for
}

}  // namespace tester::problemctl
