#include "internal/lib/errors/errors.h"

#include <array>
#include <cctype>
#include <system_error>

namespace tester::errors {
namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorValue {
 public:
  WrapError(Err inner, std::string_view msg) : inner_(std::move(inner)), msg_(msg) {}
  std::string Text() const override { return msg_ + ": " + inner_.Text(); }
  std::vector<Err> Unwrap() const override { return {inner_}; }

 private:
  Err inner_;
  std::string msg_;
};

class JoinError final : public ErrorValue {
 public:
  explicit JoinError(std::vector<Err> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string text;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) text += '\n';
      text += errs_[i].Text();
    }
    return text;
  }
  std::vector<Err> Unwrap() const override { return errs_; }

 private:
  std::vector<Err> errs_;
};

class CodeError final : public ErrorValue {
 public:
  explicit CodeError(Code code) : code_(code) {}
  std::string Text() const override { return std::string(String(code_)); }
  bool SameAs(const ErrorValue& other) const override {
    const auto* o = dynamic_cast<const CodeError*>(&other);
    return o != nullptr && o->code_ == code_;
  }

 private:
  Code code_;
};

}  // namespace

std::string Err::Text() const { return value_ ? value_->Text() : std::string(); }

std::vector<Err> Err::Unwrap() const { return value_ ? value_->Unwrap() : std::vector<Err>{}; }

Err New(std::string text) { return Err(std::make_shared<PlainError>(std::move(text))); }

Err Wrap(Err inner, std::string_view msg) {
  if (!inner) return nullptr;
  return Err(std::make_shared<WrapError>(std::move(inner), msg));
}

Err Join(std::vector<Err> errs) {
  std::erase_if(errs, [](const Err& e) { return !e; });
  if (errs.empty()) return nullptr;
  return Err(std::make_shared<JoinError>(std::move(errs)));
}

std::string SystemDescription(int errnum) {
  std::string text = std::generic_category().message(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Err PathError(std::string_view op, std::string_view path, int errnum) {
  return New(std::string(op) + " " + std::string(path) + ": " + SystemDescription(errnum));
}

bool Is(const Err& err, const Err& target) {
  if (!err || !target) return !err && !target;
  if (err == target || err->SameAs(*target.get())) return true;
  for (const Err& inner : err.Unwrap()) {
    if (Is(inner, target)) return true;
  }
  return false;
}

std::string_view String(Code code) {
  switch (code) {
    case ErrValidationFailed:
      return "validation error";
    case ErrInternal:
      return "internal error";
    case ErrExternal:
      return "external error";
    case ErrNoPermission:
      return "permission error";
    case ErrUnknown:
      return "unknown error";
    case ErrDeadlineExceeded:
      return "deadline error";
    case ErrNotFound:
      return "not found error";
    case ErrAlreadyExists:
      return "already exists error";
    case ErrConflict:
      return "conflict error";
    case ErrUnimplemented:
      return "unimplemented error";
    case ErrBadInput:
      return "bad input error";
    case ErrUnauthenticated:
      return "unauthenticated error";
  }
  return "";
}

std::string_view String(Layer layer) {
  switch (layer) {
    case LayerTransport:
      return "transport";
    case LayerService:
      return "service";
    case LayerStorage:
      return "storage";
  }
  return "";
}

Err AsError(Code code) {
  // One value per code, so that codes are cheap to expose from every record.
  static const std::array<Err, 13> values = [] {
    std::array<Err, 13> v;
    for (std::uint8_t c = 1; c < v.size(); ++c) {
      v[c] = Err(std::make_shared<CodeError>(static_cast<Code>(c)));
    }
    return v;
  }();
  const auto index = static_cast<std::uint8_t>(code);
  return index < values.size() ? values[index] : Err(std::make_shared<CodeError>(code));
}

bool Is(const Err& err, Code code) { return Is(err, AsError(code)); }

Error::Error(Err src, Layer layer, Code code, std::string msg, std::string loc)
    : src_(std::move(src)),
      layer_(layer),
      code_(code),
      msg_(std::move(msg)),
      loc_(std::move(loc)) {}

std::string Error::Text() const {
  std::string text(String(code_));
  text += ": ";
  text += msg_;
  return text;
}

std::vector<Err> Error::Unwrap() const { return {src_, AsError(code_)}; }

void Error::MarshalLogObject(ObjectEncoder& encoder) const {
  if (src_) encoder.AddString("src", src_.Text());
  encoder.AddString("layer", String(layer_));
  encoder.AddString("code", String(code_));
  encoder.AddString("msg", msg_);
}

std::string location(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

Err wrap(Err src, Layer layer, Code code, std::string msg, std::string loc) {
  return Err(std::make_shared<Error>(std::move(src), layer, code, std::move(msg), std::move(loc)));
}

Err TransportError(Err src, Code code, std::string msg, std::source_location where) {
  return wrap(std::move(src), LayerTransport, code, std::move(msg), location(where));
}

Err ServiceError(Err src, Code code, std::string msg, std::source_location where) {
  return wrap(std::move(src), LayerService, code, std::move(msg), location(where));
}

Err StorageError(Err src, Code code, std::string msg, std::source_location where) {
  return wrap(std::move(src), LayerStorage, code, std::move(msg), location(where));
}

}  // namespace tester::errors
