// http.send: one HTTP request per call, over libcurl.
//
// The request ends within its own `timeout` (5s unless given; 0: none) and within the
// evaluation's call: past the call's deadline, or once the call is cancelled, the call's
// error ends the evaluation. Responses are never cached (the `cache` options are read and
// have no effect): every call asks the server. Only http and https, redirects only with
// `enable_redirect`, a response body of at most kMaxBody bytes. The built-in reaches other
// hosts, so it exists only for preparations that allow network built-ins
// (BuiltinSelection::network).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

constexpr char kFn[] = "http.send";
constexpr std::size_t kMaxBody = 16 << 20;
constexpr std::int64_t kDefaultTimeoutNs = 5'000'000'000;

// Every parameter a request may have; `method` and `url` are required.
constexpr std::string_view kParams[] = {
    "method",
    "url",
    "body",
    "raw_body",
    "headers",
    "enable_redirect",
    "force_json_decode",
    "force_yaml_decode",
    "timeout",
    "raise_error",
    "max_retry_attempts",
    "cache",
    "force_cache",
    "force_cache_duration_seconds",
    "caching_mode",
    "cache_ignored_headers",
    "tls_use_system_certs",
    "tls_ca_cert",
    "tls_ca_cert_file",
    "tls_ca_cert_env_variable",
    "tls_client_cert",
    "tls_client_cert_file",
    "tls_client_cert_env_variable",
    "tls_client_key",
    "tls_client_key_file",
    "tls_client_key_env_variable",
    "tls_insecure_skip_verify",
    "tls_server_name",
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool hasBody = false;
  bool redirect = false;
  bool forceJson = false;
  bool forceYaml = false;
  bool raiseError = true;
  std::int64_t timeoutNs = kDefaultTimeoutNs;
  std::int64_t retries = 0;
  bool insecure = false;
  std::string caPem, caFile, certPem, certFile, keyPem, keyFile;
};

errors::Err ParamType(std::string_view key, std::string_view want, const Value& got) {
  return TypeErr(kFn, "\"" + std::string(key) + "\" must be " + std::string(want) + " but got " +
                          std::string(TypeName(got)));
}

errors::Err ReadString(const Value& req, std::string_view key, std::string* out) {
  const Value* v = req.Find(key);
  if (v == nullptr) return nullptr;
  if (!v->IsString()) return ParamType(key, "string", *v);
  *out = v->AsString();
  return nullptr;
}

errors::Err ReadBool(const Value& req, std::string_view key, bool* out) {
  const Value* v = req.Find(key);
  if (v == nullptr) return nullptr;
  if (!v->IsBool()) return ParamType(key, "boolean", *v);
  *out = v->AsBool();
  return nullptr;
}

// The PEM text of a *_env_variable parameter: the named variable's value.
errors::Err ReadEnv(const Value& req, std::string_view key, std::string* out) {
  std::string name;
  REGO_RETURN_IF_ERROR(ReadString(req, key, &name));
  if (name.empty()) return nullptr;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return BuiltinErr(kFn, "environment variable " + name + " is not set");
  *out = v;
  return nullptr;
}

errors::Err ReadRequest(BuiltinContext& c, const Value& req, Request* r) {
  if (!req.IsObject()) return OperandError(kFn, 1, "object", req);
  ValueList unknown, missing;
  for (const auto& [k, v] : req.Members()) {
    if (!k.IsString() ||
        std::find(std::begin(kParams), std::end(kParams), k.AsString()) == std::end(kParams)) {
      unknown.push_back(k);
    }
  }
  if (!unknown.empty()) {
    return TypeErr(kFn, "invalid request parameters(s): " + Value::Set(unknown).ToString());
  }
  for (const char* k : {"method", "url"}) {
    if (req.Find(k) == nullptr) missing.push_back(Value::String(k));
  }
  if (!missing.empty()) {
    return TypeErr(kFn,
                   "missing required request parameters(s): " + Value::Set(missing).ToString());
  }
  REGO_RETURN_IF_ERROR(ReadString(req, "method", &r->method));
  r->method = Upper(r->method);
  REGO_RETURN_IF_ERROR(ReadString(req, "url", &r->url));
  if (const Value* h = req.Find("headers")) {
    if (!h->IsObject()) return ParamType("headers", "object", *h);
    for (const auto& [k, v] : h->Members()) {
      if (!k.IsString() || !v.IsString()) {
        return TypeErr(kFn, "invalid type for headers value " + v.ToString());
      }
      r->headers.push_back(k.AsString() + ": " + v.AsString());
    }
  }
  if (const Value* b = req.Find("body")) {
    r->body = b->ToJson();
    r->hasBody = true;
  }
  if (const Value* raw = req.Find("raw_body")) {
    if (!raw->IsString()) return ParamType("raw_body", "string", *raw);
    r->body = raw->AsString();
    r->hasBody = true;
  }
  REGO_RETURN_IF_ERROR(ReadBool(req, "enable_redirect", &r->redirect));
  REGO_RETURN_IF_ERROR(ReadBool(req, "force_json_decode", &r->forceJson));
  REGO_RETURN_IF_ERROR(ReadBool(req, "force_yaml_decode", &r->forceYaml));
  REGO_RETURN_IF_ERROR(ReadBool(req, "raise_error", &r->raiseError));
  REGO_RETURN_IF_ERROR(ReadBool(req, "tls_insecure_skip_verify", &r->insecure));
  if (const Value* t = req.Find("timeout")) {
    Value ns = *t;
    if (t->IsString()) {
      const Value arg[] = {*t};
      REGO_RETURN_IF_ERROR(FindBuiltin(names::kTimeParseDurationNs)->fn(c, Args(arg), &ns));
    } else if (!t->IsNumber()) {
      return ParamType("timeout", "one of {string, number}", *t);
    }
    if (!ns.ToInt64(&r->timeoutNs) || r->timeoutNs < 0) {
      return BuiltinErr(kFn, "invalid timeout " + t->ToString());
    }
  }
  if (const Value* n = req.Find("max_retry_attempts")) {
    if (!n->IsNumber() || !n->ToInt64(&r->retries))
      return ParamType("max_retry_attempts", "number", *n);
    r->retries = std::clamp<std::int64_t>(r->retries, 0, 10);
  }
  REGO_RETURN_IF_ERROR(ReadString(req, "tls_ca_cert", &r->caPem));
  REGO_RETURN_IF_ERROR(ReadString(req, "tls_ca_cert_file", &r->caFile));
  REGO_RETURN_IF_ERROR(ReadEnv(req, "tls_ca_cert_env_variable", &r->caPem));
  REGO_RETURN_IF_ERROR(ReadString(req, "tls_client_cert", &r->certPem));
  REGO_RETURN_IF_ERROR(ReadString(req, "tls_client_cert_file", &r->certFile));
  REGO_RETURN_IF_ERROR(ReadEnv(req, "tls_client_cert_env_variable", &r->certPem));
  REGO_RETURN_IF_ERROR(ReadString(req, "tls_client_key", &r->keyPem));
  REGO_RETURN_IF_ERROR(ReadString(req, "tls_client_key_file", &r->keyFile));
  REGO_RETURN_IF_ERROR(ReadEnv(req, "tls_client_key_env_variable", &r->keyPem));
  return nullptr;
}

struct Response {
  long code = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool tooLarge = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  if (r->body.size() + size * n > kMaxBody) {
    r->tooLarge = true;
    return 0;
  }
  r->body.append(data, size * n);
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or a 100 Continue)
    r->headers.clear();
    std::size_t sp = line.find(' ');
    std::size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    r->reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r->headers.emplace_back(Lower(std::string(line.substr(0, colon))), std::string(value));
  }
  return size * n;
}

// Stops the transfer once the evaluation's call is done.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* call = static_cast<const Context*>(user);
  return call != nullptr && call->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "Get", "Post": the method as the reference's messages spell it.
std::string Op(const std::string& method) {
  std::string op = Lower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// Performs the request. A transport failure sets *failure (the response is then empty);
// the error returned is the call's own, or a setup failure.
errors::Err Perform(const Context* call, const Request& r, Response* resp, std::string* failure) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return BuiltinErr(kFn, std::string("libcurl: ") + curl_easy_strerror(init));
  std::int64_t timeoutMs = r.timeoutNs == 0 ? 0 : std::max<std::int64_t>(1, r.timeoutNs / 1000000);
  bool deadlineBinds = false;
  if (call != nullptr) {
    if (call->Done()) return call->Err();
    if (auto deadline = call->Deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now())
              .count();
      if (left <= 0) return call->Err() ? call->Err() : ErrContextDeadlineExceeded;
      if (timeoutMs == 0 || left < timeoutMs) {
        timeoutMs = left;
        deadlineBinds = true;
      }
    }
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return BuiltinErr(kFn, "libcurl: cannot create a request");
  CURL* e = easy.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add = [&](const std::string& h) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const std::string& h : r.headers) add(h);
  add("Expect:");
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, resp);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, resp);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, call);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  if (r.redirect) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET" || r.hasBody) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.hasBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  }
  if (r.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  auto blob = [&](CURLoption opt, const std::string& pem) {
    curl_blob b{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, opt, &b);
  };
  if (!r.caPem.empty()) blob(CURLOPT_CAINFO_BLOB, r.caPem);
  if (!r.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, r.caFile.c_str());
  if (!r.certPem.empty()) blob(CURLOPT_SSLCERT_BLOB, r.certPem);
  if (!r.certFile.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, r.certFile.c_str());
  if (!r.keyPem.empty()) blob(CURLOPT_SSLKEY_BLOB, r.keyPem);
  if (!r.keyFile.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, r.keyFile.c_str());

  CURLcode rc = curl_easy_perform(e);
  if (call != nullptr && call->Done()) return call->Err();
  std::string what = Op(r.method) + " " + Value::String(r.url).ToJson() + ": ";
  if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds) return ErrContextDeadlineExceeded;
  if (rc == CURLE_WRITE_ERROR && resp->tooLarge) {
    *failure = what + "response body larger than " + std::to_string(kMaxBody) + " bytes";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    *failure = what + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  } else if (rc != CURLE_OK) {
    *failure = what + (errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  } else {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp->code);
  }
  return nullptr;
}

// The reason phrase of a status line that had none (HTTP/2).
std::string StatusText(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

errors::Err HttpSend(BuiltinContext& c, Args a, Value* out) {
  Request r;
  REGO_RETURN_IF_ERROR(ReadRequest(c, a[0], &r));
  Response resp;
  std::string failure;
  for (std::int64_t attempt = 0; attempt <= r.retries; ++attempt) {
    resp = Response{};
    failure.clear();
    REGO_RETURN_IF_ERROR(Perform(c.call, r, &resp, &failure));
    if (failure.empty()) break;
  }
  if (!failure.empty()) {
    if (r.raiseError) return BuiltinErr(kFn, failure);
    *out = Value::Object(
        {{Value::String("error"),
          Value::Object({{Value::String("code"), Value::String("eval_http_send_network_error")},
                         {Value::String("message"), Value::String(failure)}})},
         {Value::String("status_code"), Value::Int(0)}});
    return nullptr;
  }
  std::string contentType;
  MemberList headers;
  for (const auto& [name, value] : resp.headers) {
    if (name == "content-type" && contentType.empty()) contentType = Lower(value);
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&name = name](const Member& m) { return m.first.AsString() == name; });
    if (it == headers.end()) {
      headers.emplace_back(Value::String(name), Value::Array({Value::String(value)}));
    } else {
      ValueList values = it->second.Items();
      values.push_back(Value::String(value));
      it->second = Value::Array(std::move(values));
    }
  }
  Value body = Value::Null();
  if (r.forceJson || contentType.starts_with("application/json")) {
    auto parsed = ParseJson(resp.body);
    if (parsed.err) return BuiltinErr(kFn, "cannot decode the JSON body: " + parsed.err.Text());
    body = parsed.value;
  } else if (r.forceYaml || contentType.starts_with("application/yaml") ||
             contentType.starts_with("application/x-yaml")) {
    auto parsed = ParseYaml(resp.body);
    if (parsed.err) return BuiltinErr(kFn, "cannot decode the YAML body: " + parsed.err.Text());
    body = parsed.value;
  }
  std::string reason = resp.reason.empty() ? StatusText(resp.code) : resp.reason;
  std::string status = std::to_string(resp.code) + (reason.empty() ? "" : " " + reason);
  *out = Value::Object({{Value::String("body"), body},
                        {Value::String("headers"), Value::Object(std::move(headers))},
                        {Value::String("raw_body"), Value::String(std::move(resp.body))},
                        {Value::String("status"), Value::String(status)},
                        {Value::String("status_code"), Value::Int(resp.code)}});
  return nullptr;
}

}  // namespace

void RegisterHttpFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {.name = names::kHttpSend, .arity = 1, .fn = HttpSend, .network = true},
  };
  Append(out, functions);
}

}  // namespace tester::rego::bi
