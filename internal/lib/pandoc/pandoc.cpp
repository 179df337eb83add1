#include "internal/lib/pandoc/pandoc.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

namespace tester::pandoc {

namespace {

// How long one wait for socket activity lasts before the call context is asked again; it
// bounds how late a cancellation is noticed.
constexpr int kPollStepMs = 10;
// Handles kept for reuse beyond this many are closed when they come back.
constexpr std::size_t kMaxIdleHandles = 64;
// How much of a refusing server's body goes into the error text.
constexpr std::size_t kBodyExcerptBytes = 300;

errors::Err globalInitErr() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc == CURLE_OK) return nullptr;
  static const errors::Err err =
      errors::New(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
  return err;
}

errors::Err checkAddress(const std::string& address) {
  CURLU* url = curl_url();
  if (url == nullptr) return errors::New("out of memory parsing the pandoc address");
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, address.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    rc = curl_url_get(url, CURLUPART_SCHEME, &part, 0);
    if (rc == CURLUE_OK) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) {
    return errors::New("invalid pandoc address \"" + address + "\": " + curl_url_strerror(rc));
  }
  if (scheme != "http" && scheme != "https") {
    return errors::New("invalid pandoc address \"" + address + "\": unsupported scheme \"" +
                       scheme + "\"");
  }
  return nullptr;
}

// The start of a body for an error text: at most kBodyExcerptBytes, never a partial UTF-8
// sequence, without trailing white space.
std::string excerpt(const std::string& body) {
  std::size_t end = std::min(body.size(), kBodyExcerptBytes);
  if (end < body.size()) {
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  }
  while (end > 0 && (body[end - 1] == ' ' || body[end - 1] == '\n' || body[end - 1] == '\r' ||
                     body[end - 1] == '\t')) {
    --end;
  }
  std::string out = body.substr(0, end);
  if (end < body.size() && body.find_first_not_of(" \t\r\n", end) != std::string::npos) {
    out += "...";
  }
  return out;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// What one exchange collects.
struct Answer {
  std::size_t maxBody = 0;
  bool tooLarge = false;  // the body passed maxBody; the exchange was ended there
  std::string body;
  std::string reason;  // reason phrase of the last status line, if the server sent one
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  if (size * count > answer->maxBody - answer->body.size()) {
    answer->tooLarge = true;
    return 0;  // libcurl ends the exchange with CURLE_WRITE_ERROR and drops the connection
  }
  try {
    answer->body.append(data, size * count);
  } catch (const std::exception&) {
    return 0;  // libcurl ends the exchange with CURLE_WRITE_ERROR
  }
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 500 Internal Server Error\r\n": the reason follows the second space.
    answer->reason.clear();
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view reason = line.substr(second + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
        reason.remove_suffix(1);
      }
      try {
        answer->reason.assign(reason);
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return size * count;
}

}  // namespace

// One easy handle on a multi handle of its own. Connections live in the multi handle's
// cache, so a handle that goes back to the pool keeps its connection for the next request.
struct PandocClient::Handle {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  char errorText[CURL_ERROR_SIZE] = {};
};

// Gives a handle back to the pool on every path.
class PandocClient::Lease {
 public:
  Lease(PandocClient& client, std::unique_ptr<Handle> handle)
      : client_(client), handle_(std::move(handle)) {}
  ~Lease() {
    if (handle_) client_.release(std::move(handle_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Handle* get() const { return handle_.get(); }

 private:
  PandocClient& client_;
  std::unique_ptr<Handle> handle_;
};

errors::Result<std::size_t> ParseMaxAnswer(std::string_view text) {
  std::size_t unit = 1;
  std::string_view digits = text;
  if (digits.ends_with("KiB")) {
    unit = 1 << 10;
    digits.remove_suffix(3);
  } else if (digits.ends_with("MiB")) {
    unit = 1 << 20;
    digits.remove_suffix(3);
  }
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
      value > std::numeric_limits<std::size_t>::max() / unit) {
    return {0, errors::New("PANDOC_MAX_ANSWER: \"" + std::string(text) +
                           "\" is not a number of bytes (such as 4194304, 512KiB, 4MiB)")};
  }
  return {value * unit, nullptr};
}

PandocClient::PandocClient(std::string address, std::size_t maxAnswerBytes)
    : address_(std::move(address)), maxAnswerBytes_(maxAnswerBytes) {
  setupErr_ = globalInitErr();
  if (!setupErr_) setupErr_ = checkAddress(address_);
  if (!setupErr_) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    // Without this libcurl asks "Expect: 100-continue" for large bodies and waits for an
    // answer that many servers never send.
    curl_slist* full = list == nullptr ? nullptr : curl_slist_append(list, "Expect:");
    if (full == nullptr) {
      curl_slist_free_all(list);
      setupErr_ = errors::New("out of memory building the pandoc request headers");
    } else {
      headers_ = full;
    }
  }
}

PandocClient::~PandocClient() {
  idle_.clear();
  curl_slist_free_all(headers_);
}

std::unique_ptr<PandocClient::Handle> PandocClient::acquire() {
  {
    sync::MutexLock lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->multi.reset(curl_multi_init());
  handle->easy.reset(curl_easy_init());
  if (!handle->multi || !handle->easy) return nullptr;
  CURL* easy = handle->easy.get();
  // The options that every request shares; the per-request ones are set in convert.
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, address_.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->errorText) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (!ok) return nullptr;
  return handle;
}

void PandocClient::release(std::unique_ptr<Handle> handle) {
  sync::MutexLock lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

errors::Result<std::string> PandocClient::ConvertLatexToHtml5(const Context& ctx,
                                                              std::string_view text) {
  return convert(ctx, text, "latex", "html5");
}

errors::Result<std::string> PandocClient::ConvertMarkdownToHtml5(const Context& ctx,
                                                                 std::string_view text) {
  return convert(ctx, text, "markdown", "html5");
}

errors::Result<std::string> PandocClient::convert(const Context& ctx, std::string_view text,
                                                  std::string_view from, std::string_view to) {
  if (setupErr_) return {{}, setupErr_};
  const std::string what = "POST " + address_;

  // 1. The body, members in this order. Invalid UTF-8 becomes U+FFFD rather than a failure.
  std::string body;
  try {
    nlohmann::ordered_json request;
    request["text"] = text;
    request["from"] = from;
    request["to"] = to;
    body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return {{}, errors::New(std::string("encoding the pandoc request: ") + e.what())};
  }

  // 2. The request, bound to the call's deadline.
  if (errors::Err done = ctx.Err()) return {{}, errors::Wrap(done, what)};
  long timeoutMs = 0;  // none
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left.count() <= 0) return {{}, errors::Wrap(ErrContextDeadlineExceeded, what)};
    timeoutMs = static_cast<long>(left.count());
  }
  Lease lease(*this, acquire());
  Handle* handle = lease.get();
  if (handle == nullptr) return {{}, errors::New(what + ": cannot set up a libcurl handle")};
  CURL* easy = handle->easy.get();
  CURLM* multi = handle->multi.get();
  Answer answer;
  answer.maxBody = maxAnswerBytes_;
  handle->errorText[0] = '\0';
  bool ok = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size())) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK;
  if (!ok) return {{}, errors::New(what + ": cannot set up the request")};

  // 3, 4. The exchange, driven in short steps so that a cancelled call ends it promptly.
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return {{}, errors::New(what + ": " + curl_multi_strerror(mc))};
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    // Removing an unfinished transfer closes its connection; a finished one stays cached.
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return {{}, errors::New(what + ": " + curl_multi_strerror(mc))};
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      if (msg == nullptr || msg->msg != CURLMSG_DONE) {
        return {{}, errors::New(what + ": transfer ended without a result")};
      }
      result = msg->data.result;
      break;
    }
    if (errors::Err done = ctx.Err()) return {{}, errors::Wrap(done, what)};
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, kPollStepMs, nullptr); mc != CURLM_OK) {
      return {{}, errors::New(what + ": " + curl_multi_strerror(mc))};
    }
  }
  if (answer.tooLarge) {
    return {
        {},
        errors::New("pandoc server's answer is larger than the " + std::to_string(maxAnswerBytes_) +
                    " bytes that the service keeps (PANDOC_MAX_ANSWER)")};
  }
  if (result != CURLE_OK) {
    // libcurl's own timer may fire a moment before the context reports its deadline: wait
    // for that moment, so that the caller finds its context ended too.
    if (result == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) {
      const auto left = *ctx.Deadline() - Context::Clock::now();
      if (left > Context::Clock::duration::zero() && left < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(left);
      }
      return {{}, errors::Wrap(ErrContextDeadlineExceeded, what)};
    }
    std::string detail =
        handle->errorText[0] != '\0' ? handle->errorText : curl_easy_strerror(result);
    return {{}, errors::New(what + ": " + detail)};
  }

  // 5, 6. The answer.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string message = "pandoc server answered " + std::to_string(status);
    if (!answer.reason.empty()) message += " " + answer.reason;
    if (std::string part = excerpt(answer.body); !part.empty()) message += ": " + part;
    return {{}, errors::New(std::move(message))};
  }
  return {std::move(answer.body), nullptr};
}

std::unique_ptr<PandocClient> NewPandocClient(std::string address, std::size_t maxAnswerBytes) {
  return std::make_unique<PandocClient>(std::move(address), maxAnswerBytes);
}

}  // namespace tester::pandoc
