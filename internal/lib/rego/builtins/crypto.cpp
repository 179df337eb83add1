// Hash and MAC built-ins: crypto.md5, crypto.sha*, crypto.hmac.*.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "internal/lib/rego/builtins/digest.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err CryptoMd5(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.md5", a, 0));
  std::string h = HashRaw(EVP_md5(), a[0].AsString());
  *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(h.data()), h.size()));
  return nullptr;
}

errors::Err CryptoSha1(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.sha1", a, 0));
  std::string h = HashRaw(EVP_sha1(), a[0].AsString());
  *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(h.data()), h.size()));
  return nullptr;
}

errors::Err CryptoSha256(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.sha256", a, 0));
  std::string h = HashRaw(EVP_sha256(), a[0].AsString());
  *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(h.data()), h.size()));
  return nullptr;
}

errors::Err CryptoHmacMd5(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.md5", a, 0));
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.md5", a, 1));
  std::string m = HmacRaw(EVP_md5(), a[1].AsString(), a[0].AsString());
  *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(m.data()), m.size()));
  return nullptr;
}

errors::Err CryptoHmacSha1(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.sha1", a, 0));
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.sha1", a, 1));
  std::string m = HmacRaw(EVP_sha1(), a[1].AsString(), a[0].AsString());
  *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(m.data()), m.size()));
  return nullptr;
}

errors::Err CryptoHmacSha256(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.sha256", a, 0));
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.sha256", a, 1));
  std::string m = HmacRaw(EVP_sha256(), a[1].AsString(), a[0].AsString());
  *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(m.data()), m.size()));
  return nullptr;
}

errors::Err CryptoHmacSha512(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.sha512", a, 0));
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.sha512", a, 1));
  std::string m = HmacRaw(EVP_sha512(), a[1].AsString(), a[0].AsString());
  *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(m.data()), m.size()));
  return nullptr;
}

errors::Err CryptoHmacEqual(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.equal", a, 0));
  REGO_RETURN_IF_ERROR(WantString("crypto.hmac.equal", a, 1));
  const std::string& x = a[0].AsString();
  const std::string& y = a[1].AsString();
  *out = Value::Bool(x.size() == y.size() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0);
  return nullptr;
}

}  // namespace

void RegisterCryptoFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"crypto.md5", 1, CryptoMd5},
      {"crypto.sha1", 1, CryptoSha1},
      {"crypto.sha256", 1, CryptoSha256},
      {"crypto.hmac.md5", 2, CryptoHmacMd5},
      {"crypto.hmac.sha1", 2, CryptoHmacSha1},
      {"crypto.hmac.sha256", 2, CryptoHmacSha256},
      {"crypto.hmac.sha512", 2, CryptoHmacSha512},
      {"crypto.hmac.equal", 2, CryptoHmacEqual},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
