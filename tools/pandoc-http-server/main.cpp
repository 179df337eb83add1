// pandoc-http-server: a small HTTP front of Debian's `pandoc`, speaking the request form of
// Pandoc's own server mode, so that a deployment can use either.
//
//   POST /  Content-Type: application/json
//           {"text": "...", "from": "markdown", "to": "html"}   ("from", "to" optional)
//
// Answers: 200 with the converted text as the whole body; 500 with pandoc's message when
// the conversion fails; 400 for malformed JSON, a missing "text" or a bad format name;
// 413 above the body limit; 415 when the body is not declared as JSON; 503 when pandoc
// runs past the time limit (it is killed); 500 as well when it uses more memory than the
// memory limit (it is killed). Each request runs its own `pandoc` process, sandboxed (no file
// or network access), with the text on its standard input.
//
// Every connection has a thread of its own (up to --connections), and the conversions have
// slots of their own (--threads): a client that sends its request slowly, or keeps its
// connection open, takes no conversion slot, and a silent one is dropped after
// --read-timeout.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/pandoc-http-server/child_process.h"
#include "tools/pandoc-http-server/connection_threads.h"

namespace {

using tester::pandocserver::ChildResult;

constexpr const char* kUsage =
    "usage: pandoc-http-server [flags]\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:3030; port 0 picks one)\n"
    "  --timeout SECONDS    time limit of one conversion (default 5)\n"
    "  --max-body BYTES     largest request body accepted (default 16777216)\n"
    "  --pandoc PROGRAM     the pandoc executable (default pandoc, looked up in PATH)\n"
    "  --threads N          conversions run at once (default: twice the cores, at least 8)\n"
    "  --memory-limit BYTES resident memory one conversion may use before it is stopped\n"
    "                       (default 536870912, 512 MiB; 0: no limit)\n"
    "  --connections N      connections served at once, each on a thread of its own\n"
    "                       (default 512; more wait for one to close)\n"
    "  --read-timeout SECONDS  longest silence of a client within a request (default 5)\n"
    "  --help               this text\n";

struct Flags {
  std::string host = "127.0.0.1";
  int port = 3030;
  double timeoutSeconds = 5;
  std::size_t maxBody = 16 << 20;
  std::string pandoc = "pandoc";
  std::size_t threads = std::max(8u, 2 * std::thread::hardware_concurrency());
  std::size_t memoryLimit = std::size_t{512} << 20;
  std::size_t connections = 512;
  double readTimeoutSeconds = 5;
};

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "pandoc-http-server: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HOST:PORT" or "[V6HOST]:PORT".
bool parseListen(std::string_view text, Flags& flags) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parseNumber<int>(text.substr(colon + 1));
  if (host.empty() || !port || *port < 0 || *port > 65535) return false;
  flags.host = std::string(host);
  flags.port = *port;
  return true;
}

Flags parseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--listen" && name != "--timeout" && name != "--max-body" && name != "--pandoc" &&
        name != "--threads" && name != "--memory-limit" && name != "--connections" &&
        name != "--read-timeout") {
      usageError("unknown flag " + std::string(arg));
    }
    if (!value) {
      if (i + 1 >= argc) usageError("flag " + std::string(name) + " needs a value");
      value = argv[++i];
    }
    if (name == "--listen") {
      if (!parseListen(*value, flags)) usageError("bad --listen " + std::string(*value));
    } else if (name == "--timeout") {
      auto seconds = parseNumber<double>(*value);
      if (!seconds || !(*seconds > 0) || *seconds > 86400) {
        usageError("bad --timeout " + std::string(*value));
      }
      flags.timeoutSeconds = *seconds;
    } else if (name == "--max-body") {
      auto bytes = parseNumber<std::size_t>(*value);
      if (!bytes || *bytes == 0) usageError("bad --max-body " + std::string(*value));
      flags.maxBody = *bytes;
    } else if (name == "--memory-limit") {
      auto bytes = parseNumber<std::size_t>(*value);
      if (!bytes) usageError("bad --memory-limit " + std::string(*value));
      flags.memoryLimit = *bytes;
    } else if (name == "--connections") {
      auto n = parseNumber<std::size_t>(*value);
      if (!n || *n == 0 || *n > 65536) usageError("bad --connections " + std::string(*value));
      flags.connections = *n;
    } else if (name == "--read-timeout") {
      auto seconds = parseNumber<double>(*value);
      if (!seconds || !(*seconds > 0) || *seconds > 86400) {
        usageError("bad --read-timeout " + std::string(*value));
      }
      flags.readTimeoutSeconds = *seconds;
    } else if (name == "--pandoc") {
      if (value->empty()) usageError("empty --pandoc");
      flags.pandoc = std::string(*value);
    } else {
      auto n = parseNumber<std::size_t>(*value);
      if (!n || *n == 0 || *n > 4096) usageError("bad --threads " + std::string(*value));
      flags.threads = *n;
    }
  }
  return flags;
}

// A format name as pandoc spells them, with extensions ("latex", "markdown+smart"): it can
// be neither an option nor a path to a Lua writer.
bool validFormat(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '_';
  });
}

// "application/json", any parameters (such as a charset) aside.
bool isJson(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.back()))) {
    contentType.remove_suffix(1);
  }
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.front()))) {
    contentType.remove_prefix(1);
  }
  constexpr std::string_view kJson = "application/json";
  return contentType.size() == kJson.size() &&
         std::equal(contentType.begin(), contentType.end(), kJson.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

void answer(httplib::Response& res, int status, std::string body) {
  res.status = status;
  if (!body.empty() && body.back() != '\n' && status != 200) body += '\n';
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

// The text member, or the reason for a 400.
std::optional<std::string> stringMember(const nlohmann::json& request, const char* key,
                                        const char* fallback, std::string& problem) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) {
    if (fallback == nullptr) problem = std::string("missing \"") + key + "\"";
    if (fallback == nullptr) return std::nullopt;
    return std::string(fallback);
  }
  if (!it->is_string()) {
    problem = std::string("\"") + key + "\" must be a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Holds one of the conversion slots for its lifetime.
class ConversionSlot {
 public:
  explicit ConversionSlot(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
  ~ConversionSlot() { slots_.release(); }
  ConversionSlot(const ConversionSlot&) = delete;
  ConversionSlot& operator=(const ConversionSlot&) = delete;

 private:
  std::counting_semaphore<>& slots_;
};

void convert(const Flags& flags, std::counting_semaphore<>& slots, const httplib::Request& req,
             httplib::Response& res) {
  if (!isJson(req.get_header_value("Content-Type"))) {
    answer(res, 415, "the request body must be JSON (Content-Type: application/json)");
    return;
  }
  nlohmann::json request = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    answer(res, 400, "the request body is not a JSON object");
    return;
  }
  std::string problem;
  auto text = stringMember(request, "text", nullptr, problem);
  auto from = text ? stringMember(request, "from", "markdown", problem) : std::nullopt;
  auto to = from ? stringMember(request, "to", "html", problem) : std::nullopt;
  if (!to) {
    answer(res, 400, problem);
    return;
  }
  for (const std::string* format : {&*from, &*to}) {
    if (!validFormat(*format)) {
      answer(res, 400, "invalid format name \"" + *format + "\"");
      return;
    }
  }

  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(flags.timeoutSeconds));
  const ConversionSlot slot(slots);
  ChildResult run = tester::pandocserver::RunChild(
      {flags.pandoc, "--sandbox", "-f", *from, "-t", *to}, *text, limit, flags.memoryLimit);
  switch (run.outcome) {
    case ChildResult::Outcome::kExited:
      if (run.status == 0) {
        answer(res, 200, std::move(run.out));
      } else {
        answer(res, 500,
               run.err.empty() ? "pandoc failed with exit status " + std::to_string(run.status)
                               : std::move(run.err));
      }
      return;
    case ChildResult::Outcome::kSignalled:
      answer(res, 500, "pandoc was killed by signal " + std::to_string(run.status));
      return;
    case ChildResult::Outcome::kTimedOut:
      answer(res, 503, "the conversion took longer than the limit and was stopped");
      return;
    case ChildResult::Outcome::kOverMemory:
      answer(res, 500,
             "the conversion used more than " + std::to_string(flags.memoryLimit) +
                 " bytes of memory and was stopped");
      return;
    case ChildResult::Outcome::kCannotRun:
      answer(res, 500, "cannot run pandoc: " + run.error);
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = parseFlags(argc, argv);

  // Stop signals are taken by sigwait below; every thread inherits the mask. A child that
  // closes its input early must not end the server through SIGPIPE.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.new_task_queue = [n = flags.connections] {
    return new tester::pandocserver::ConnectionThreads(n);
  };
  std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(flags.threads));
  const auto readTimeout = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(flags.readTimeoutSeconds));
  server.set_read_timeout(readTimeout);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_payload_max_length(flags.maxBody);
  // httplib's default sets SO_REUSEPORT, with which a second server binds a port that is
  // already served and the kernel splits the connections between the two. SO_REUSEADDR
  // alone still allows a restart while old connections linger, but refuses a taken port.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.Post("/", [&flags, &slots](const httplib::Request& req, httplib::Response& res) {
    try {
      convert(flags, slots, req, res);
    } catch (const std::exception& e) {
      answer(res, 500, std::string("internal error: ") + e.what());
    }
  });

  int port = flags.port;
  if (port == 0) {
    port = server.bind_to_any_port(flags.host);
  } else if (!server.bind_to_port(flags.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "pandoc-http-server: cannot listen on %s:%d\n", flags.host.c_str(),
                 flags.port);
    return 1;
  }
  bool v6 = flags.host.find(':') != std::string::npos;
  std::printf("pandoc-http-server: listening on %s%s%s:%d\n", v6 ? "[" : "", flags.host.c_str(),
              v6 ? "]" : "", port);
  std::fflush(stdout);

  std::thread stopper([&server, &stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  stopper.detach();
  bool ok = server.listen_after_bind();
  return ok ? 0 : 1;
}
