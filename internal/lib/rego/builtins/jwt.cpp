// Token built-ins: io.jwt.decode, io.jwt.verify_*, io.jwt.decode_verify, io.jwt.encode_sign*.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "internal/lib/rego/builtins/digest.h"
#include "internal/lib/rego/builtins/go_errors.h"
#include "internal/lib/rego/builtins/pkey.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

// One level of a compact JWS token.
struct Token {
  Value header;
  Value payload;             // undefined when nested
  std::string rawPayload;    // decoded
  std::string signature;     // raw bytes
  std::string signingInput;  // "header.payload" as given
  bool nested = false;       // "cty": "JWT": the payload is a token itself
};

// The position of the first byte that is not base64url, or npos.
std::size_t BadB64Byte(const std::string& in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\0' || std::strchr(kB64Url, in[i]) == nullptr) return i;
  }
  return std::string::npos;
}

// Splits and decodes one level of a token; a nested token's payload is left to the caller.
errors::Err ParseToken(std::string_view fn, const std::string& jwt, Token* t) {
  if (jwt.find('.') == std::string::npos)
    return BuiltinErr(fn, "encoded JWT had no period separators");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = jwt.find('.', start);
    parts.push_back(jwt.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 5) return BuiltinErr(fn, "JWT is a JWE object, which is not supported");
  if (parts.size() != 3) {
    return BuiltinErr(fn,
                      "encoded JWT must have 3 sections, found " + std::to_string(parts.size()));
  }
  const char* names[] = {"header", "payload", "signature"};
  std::string decoded[3];
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t bad = BadB64Byte(parts[i]);
    if (bad != std::string::npos || !B64UrlDecode(parts[i], &decoded[i])) {
      return BuiltinErr(fn, std::string("JWT ") + names[i] +
                                " had invalid encoding: illegal base64 data at input byte " +
                                std::to_string(bad == std::string::npos ? 0 : bad));
    }
  }
  auto hv = ParseJson(decoded[0]);
  if (hv.err || !hv.value.IsObject()) return BuiltinErr(fn, "JWT header is not a JSON object");
  if (hv.value.Find("enc")) return BuiltinErr(fn, "JWT is a JWE object, which is not supported");
  const Value* cty = hv.value.Find("cty");
  t->nested = cty && cty->IsString() && (cty->AsString() == "JWT" || cty->AsString() == "jwt");
  if (!t->nested) {
    auto pv = ParseJson(decoded[1]);
    if (pv.err) return BuiltinErr(fn, "JWT payload is not JSON");
    t->payload = pv.value;
  }
  t->header = hv.value;
  t->rawPayload = std::move(decoded[1]);
  t->signature = std::move(decoded[2]);
  t->signingInput = parts[0] + "." + parts[1];
  return nullptr;
}

// The innermost token of a nesting (a nested payload may also be a JSON string).
errors::Err DecodeToken(std::string_view fn, std::string jwt, Token* t) {
  for (int depth = 0;; ++depth) {
    REGO_RETURN_IF_ERROR(ParseToken(fn, jwt, t));
    if (!t->nested) return nullptr;
    if (depth == 16) return BuiltinErr(fn, "JWT nested too deeply");
    auto asJson = ParseJson(t->rawPayload);
    jwt = !asJson.err && asJson.value.IsString() ? asJson.value.AsString() : t->rawPayload;
  }
}

errors::Err VerifyHmac(std::string_view fn, Args a, const EVP_MD* md, Value* out) {
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  REGO_RETURN_IF_ERROR(WantString(fn, a, 1));
  Token t;
  REGO_RETURN_IF_ERROR(ParseToken(fn, a[0].AsString(), &t));
  std::string mac = HmacRaw(md, a[1].AsString(), t.signingInput);
  *out = Value::Bool(mac.size() == t.signature.size() &&
                     CRYPTO_memcmp(mac.data(), t.signature.data(), mac.size()) == 0);
  return nullptr;
}

const EVP_MD* DigestFor(const std::string& alg) {
  std::string bits = alg.size() >= 5 ? alg.substr(2) : "";
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

// A public key from a JWK object.
Pkey KeyFromJwk(const Value& jwk) {
  const Value* kty = jwk.Find("kty");
  if (!kty || !kty->IsString()) return nullptr;
  auto field = [&](const char* name, std::string* out) {
    const Value* v = jwk.Find(name);
    return v && v->IsString() && B64UrlDecode(v->AsString(), out);
  };
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  const char* type = nullptr;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  std::string pub;
  bool ok = false;
  if (kty->AsString() == "RSA") {
    std::string ns, es;
    if (field("n", &ns) && field("e", &es)) {
      n = BN_bin2bn(reinterpret_cast<const unsigned char*>(ns.data()), static_cast<int>(ns.size()),
                    nullptr);
      e = BN_bin2bn(reinterpret_cast<const unsigned char*>(es.data()), static_cast<int>(es.size()),
                    nullptr);
      ok = n && e && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
           OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
      type = "RSA";
    }
  } else if (kty->AsString() == "OKP") {
    const Value* crv = jwk.Find("crv");
    std::string x;
    OSSL_PARAM_BLD_free(bld);
    if (crv && crv->IsString() && crv->AsString() == "Ed25519" && field("x", &x)) {
      return Pkey(EVP_PKEY_new_raw_public_key(
          EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size()));
    }
    return nullptr;
  } else if (kty->AsString() == "EC") {
    const Value* crv = jwk.Find("crv");
    std::string x, y;
    const char* group = nullptr;
    if (crv && crv->IsString()) {
      if (crv->AsString() == "P-256") group = "prime256v1";
      if (crv->AsString() == "P-384") group = "secp384r1";
      if (crv->AsString() == "P-521") group = "secp521r1";
    }
    if (group && field("x", &x) && field("y", &y)) {
      pub = std::string(1, '\x04') + x + y;
      ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
           OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
      type = "EC";
    }
  }
  EVP_PKEY* key = nullptr;
  if (ok) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) > 0)
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
  }
  BN_free(n);
  BN_free(e);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// Public keys from PEM (certificate or public key), a JWK or a JWK set.
std::vector<Pkey> LoadKeys(const std::string& text) {
  std::vector<Pkey> keys;
  if (text.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (text.find("CERTIFICATE") != std::string::npos) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert) keys.emplace_back(X509_get_pubkey(cert));
      X509_free(cert);
    } else {
      EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
      if (k) keys.emplace_back(k);
    }
    BIO_free(bio);
    return keys;
  }
  auto json = ParseJson(text);
  if (json.err || !json.value.IsObject()) return keys;
  if (const Value* set = json.value.Find("keys"); set && set->IsArray()) {
    for (const Value& k : set->Items()) {
      if (Pkey p = KeyFromJwk(k)) keys.push_back(std::move(p));
    }
  } else if (Pkey p = KeyFromJwk(json.value)) {
    keys.push_back(std::move(p));
  }
  return keys;
}

bool VerifyWithKey(EVP_PKEY* key, const std::string& alg, const std::string& input,
                   std::string sig) {
  if (alg == "EdDSA") {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) > 0 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  const EVP_MD* md = DigestFor(alg);
  if (!md) return false;
  if (alg[0] == 'E') {
    // JOSE signatures are r || s; OpenSSL wants DER.
    if (sig.size() % 2 != 0 || sig.empty()) return false;
    std::size_t half = sig.size() / 2;
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()),
                          static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data() + half),
                          static_cast<int>(half), nullptr);
    ECDSA_SIG_set0(es, r, s);
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (len <= 0) return false;
    sig.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) > 0;
  if (ok && alg[0] == 'P') {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) > 0;
  }
  ok = ok &&
       EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool VerifySignature(const Token& p, const std::string& alg, const std::string* secret,
                     const std::string* cert) {
  if (alg.size() < 5 && alg != "EdDSA") return false;
  if (alg[0] == 'H') {
    if (!secret) return false;
    const EVP_MD* md = DigestFor(alg);
    if (!md) return false;
    std::string mac = HmacRaw(md, *secret, p.signingInput);
    return mac.size() == p.signature.size() &&
           CRYPTO_memcmp(mac.data(), p.signature.data(), mac.size()) == 0;
  }
  if (!cert) return false;
  for (const Pkey& k : LoadKeys(*cert)) {
    if (VerifyWithKey(k.get(), alg, p.signingInput, p.signature)) return true;
  }
  return false;
}

errors::Err VerifyFn(std::string_view fn, const char* alg, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  REGO_RETURN_IF_ERROR(WantString(fn, a, 1));
  Token p;
  REGO_RETURN_IF_ERROR(ParseToken(fn, a[0].AsString(), &p));
  const std::string& key = a[1].AsString();
  if (alg[0] != 'H' && LoadKeys(key).empty()) {
    if (key.find("-----BEGIN") != std::string::npos) {
      // Tell a block that does not decode from one that holds no key.
      BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      bool decoded = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
      // A CERTIFICATE block that LoadKeys could not use holds no valid certificate.
      bool certBlock = decoded && name && std::string_view(name) == "CERTIFICATE";
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      BIO_free(bio);
      if (!decoded || certBlock) return BuiltinErr(fn, "failed to parse a PEM certificate");
      return BuiltinErr(fn, "failed to extract a Key from the PEM certificate");
    }
    return BuiltinErr(fn, "failed to parse a JWK key (set)");
  }
  if (std::size_t end = key.rfind("-----END"); end != std::string::npos) {
    std::size_t close = key.find("-----", end + 8);
    if (close != std::string::npos &&
        key.find_first_not_of(" \t\r\n", close + 5) != std::string::npos) {
      return BuiltinErr(fn, "extra data after a PEM certificate block");
    }
  }
  *out = Value::Bool(VerifySignature(p, alg, &key, &key));
  return nullptr;
}

double Seconds(const Value& v) { return v.IsNumber() ? v.AsDouble() : 0; }

// A private key from a JWK (RSA, EC or OKP).
Pkey PrivateKeyFromJwk(const Value& jwk) {
  const Value* kty = jwk.Find("kty");
  if (!kty || !kty->IsString()) return nullptr;
  auto field = [&](const char* name, std::string* out) {
    const Value* v = jwk.Find(name);
    return v && v->IsString() && B64UrlDecode(v->AsString(), out);
  };
  if (kty->AsString() == "OKP") {
    std::string d;
    if (!field("d", &d)) return nullptr;
    return Pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(d.data()), d.size()));
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  auto bn = [&](const char* jwkName, const char* param) {
    std::string raw;
    if (!field(jwkName, &raw)) return false;
    BIGNUM* x = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()), nullptr);
    bns.push_back(x);
    return x && OSSL_PARAM_BLD_push_BN(bld, param, x) == 1;
  };
  const char* type = nullptr;
  bool ok = false;
  std::string pub;
  if (kty->AsString() == "RSA") {
    type = "RSA";
    ok = bn("n", OSSL_PKEY_PARAM_RSA_N) && bn("e", OSSL_PKEY_PARAM_RSA_E) &&
         bn("d", OSSL_PKEY_PARAM_RSA_D);
    if (ok && jwk.Find("p")) {
      ok = bn("p", OSSL_PKEY_PARAM_RSA_FACTOR1) && bn("q", OSSL_PKEY_PARAM_RSA_FACTOR2) &&
           bn("dp", OSSL_PKEY_PARAM_RSA_EXPONENT1) && bn("dq", OSSL_PKEY_PARAM_RSA_EXPONENT2) &&
           bn("qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
  } else if (kty->AsString() == "EC") {
    type = "EC";
    const Value* crv = jwk.Find("crv");
    const char* group = nullptr;
    if (crv && crv->IsString()) {
      if (crv->AsString() == "P-256") group = "prime256v1";
      if (crv->AsString() == "P-384") group = "secp384r1";
      if (crv->AsString() == "P-521") group = "secp521r1";
    }
    std::string x, y;
    if (group && field("x", &x) && field("y", &y)) {
      pub = std::string(1, '\x04') + x + y;
      ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
           OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) &&
           bn("d", OSSL_PKEY_PARAM_PRIV_KEY);
    }
  }
  EVP_PKEY* key = nullptr;
  if (ok) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) > 0)
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
  }
  for (BIGNUM* x : bns) BN_free(x);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

errors::Err Sign(std::string_view fn, const std::string& alg, const Value& jwk,
                 const std::string& input, std::string* sig) {
  if (alg.size() >= 5 && alg[0] == 'H') {
    const EVP_MD* md = DigestFor(alg);
    std::string k;
    const Value* kv = jwk.Find("k");
    if (!md || !kv || !kv->IsString() || !B64UrlDecode(kv->AsString(), &k))
      return BuiltinErr(fn, "invalid HMAC key");
    *sig = HmacRaw(md, k, input);
    return nullptr;
  }
  Pkey key = PrivateKeyFromJwk(jwk);
  if (!key) return BuiltinErr(fn, "failed to read the signing key");
  const EVP_MD* md = alg == "EdDSA" ? nullptr : DigestFor(alg);
  if (alg != "EdDSA" && !md) return BuiltinErr(fn, "unknown JWS algorithm: " + alg);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get()) > 0;
  if (ok && alg[0] == 'P') {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
  }
  std::size_t len = 0;
  ok = ok && EVP_DigestSign(ctx, nullptr, &len,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) > 0;
  std::string out(len, '\0');
  ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) > 0;
  EVP_MD_CTX_free(ctx);
  if (!ok) return BuiltinErr(fn, "signing failed");
  out.resize(len);
  if (alg[0] == 'E' && alg != "EdDSA") {
    // DER to r || s, each as long as the curve's order.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
    if (!es) return BuiltinErr(fn, "signing failed");
    int size = alg == "ES256" ? 32 : (alg == "ES384" ? 48 : 66);
    std::string rs(static_cast<std::size_t>(size) * 2, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(rs.data()), size);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(rs.data()) + size, size);
    ECDSA_SIG_free(es);
    out = rs;
  }
  *sig = out;
  return nullptr;
}

errors::Err EncodeSign(std::string_view fn, const std::string& header, const std::string& payload,
                       const Value& jwk, Value* out) {
  auto hv = ParseJson(header);
  if (hv.err || !hv.value.IsObject()) {
    if (header.empty())
      return BuiltinErr(
          fn, "missing or invalid 'alg' header: cannot parse JSON: cannot parse empty string");
    if (hv.err && !header.empty() && (header[0] == '{' || header[0] == '[')) {
      return BuiltinErr(fn, "missing or invalid 'alg' header: cannot parse JSON");
    }
    return BuiltinErr(fn, "missing or invalid 'alg' header: jwsbb: header \"alg\" not found");
  }
  const Value* alg = hv.value.Find("alg");
  if (!alg || !alg->IsString())
    return BuiltinErr(fn, "missing or invalid 'alg' header: jwsbb: header \"alg\" not found");
  static const char* const kAlgs[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
                                      "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  if (std::find(std::begin(kAlgs), std::end(kAlgs), alg->AsString()) == std::end(kAlgs)) {
    return BuiltinErr(fn, "unknown JWS algorithm: " + alg->AsString());
  }
  const Value* typ = hv.value.Find("typ");
  if (typ && typ->IsString() && typ->AsString() == "JWT" && ParseJson(payload).err) {
    return BuiltinErr(fn, "type is JWT but payload is not JSON");
  }
  std::string input = B64Encode(header, kB64Url, false) + "." + B64Encode(payload, kB64Url, false);
  std::string sig;
  REGO_RETURN_IF_ERROR(Sign(fn, alg->AsString(), jwk, input, &sig));
  *out = Value::String(input + "." + B64Encode(sig, kB64Url, false));
  return nullptr;
}

errors::Err IoJwtDecode(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("io.jwt.decode", a, 0));
  Token t;
  REGO_RETURN_IF_ERROR(DecodeToken("io.jwt.decode", a[0].AsString(), &t));
  *out = Value::Array({t.header, t.payload, Value::String(Hex(t.signature))});
  return nullptr;
}

errors::Err IoJwtVerifyHs256(BuiltinContext&, Args a, Value* out) {
  return VerifyHmac("io.jwt.verify_hs256", a, EVP_sha256(), out);
}

errors::Err IoJwtVerifyHs384(BuiltinContext&, Args a, Value* out) {
  return VerifyHmac("io.jwt.verify_hs384", a, EVP_sha384(), out);
}

errors::Err IoJwtVerifyHs512(BuiltinContext&, Args a, Value* out) {
  return VerifyHmac("io.jwt.verify_hs512", a, EVP_sha512(), out);
}

errors::Err IoJwtVerifyRs256(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_rs256", "RS256", a, out);
}

errors::Err IoJwtVerifyRs384(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_rs384", "RS384", a, out);
}

errors::Err IoJwtVerifyRs512(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_rs512", "RS512", a, out);
}

errors::Err IoJwtVerifyPs256(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_ps256", "PS256", a, out);
}

errors::Err IoJwtVerifyPs384(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_ps384", "PS384", a, out);
}

errors::Err IoJwtVerifyPs512(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_ps512", "PS512", a, out);
}

errors::Err IoJwtVerifyEs256(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_es256", "ES256", a, out);
}

errors::Err IoJwtVerifyEs384(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_es384", "ES384", a, out);
}

errors::Err IoJwtVerifyEs512(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_es512", "ES512", a, out);
}

errors::Err IoJwtVerifyEddsa(BuiltinContext&, Args a, Value* out) {
  return VerifyFn("io.jwt.verify_eddsa", "EdDSA", a, out);
}

errors::Err IoJwtEncodeSignRaw(BuiltinContext&, Args a, Value* out) {
  const char* fn = "io.jwt.encode_sign_raw";
  for (std::size_t i = 0; i < 3; ++i) REGO_RETURN_IF_ERROR(WantString(fn, a, i));
  auto key = ParseJson(a[2].AsString());
  if (key.err || !key.value.IsObject()) return BuiltinErr(fn, "failed to parse the key");
  return EncodeSign(fn, a[0].AsString(), a[1].AsString(), key.value, out);
}

errors::Err IoJwtEncodeSign(BuiltinContext&, Args a, Value* out) {
  const char* fn = "io.jwt.encode_sign";
  for (std::size_t i = 0; i < 3; ++i) REGO_RETURN_IF_ERROR(Want(fn, a, i, Kind::Object));
  return EncodeSign(fn, a[0].ToJson(), a[1].ToJson(), a[2], out);
}

errors::Err IoJwtDecodeVerify(BuiltinContext& c, Args a, Value* out) {
  const char* fn = "io.jwt.decode_verify";
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  REGO_RETURN_IF_ERROR(Want(fn, a, 1, Kind::Object));
  const Value invalid =
      Value::Array({Value::Bool(false), Value::EmptyObject(), Value::EmptyObject()});
  const Value& cons = a[1];
  std::string secret, cert, wantAlg;
  bool hasSecret = false, hasCert = false;
  for (const auto& [k, v] : cons.Members()) {
    const std::string& key = k.AsString();
    if (key == "secret" || key == "cert") {
      if (!v.IsString()) return BuiltinErr(fn, "constraint " + key + " must be a string");
      (key == "secret" ? secret : cert) = v.AsString();
      (key == "secret" ? hasSecret : hasCert) = true;
    } else if (key == "alg") {
      if (!v.IsString()) return BuiltinErr(fn, "constraint alg must be a string");
      wantAlg = v.AsString();
    } else if (key != "iss" && key != "aud" && key != "time") {
      return BuiltinErr(fn, "unknown token validation constraint: " + key);
    }
  }
  if (!hasSecret && !hasCert) return BuiltinErr(fn, "no key or secret given");
  Token p;
  std::string token = a[0].AsString();
  // A nested token's payload is the next token; every level is verified, and the claims
  // are those of the innermost.
  for (int depth = 0;; ++depth) {
    if (depth > 16 || ParseToken(fn, token, &p)) {
      *out = invalid;
      return nullptr;
    }
    if (p.header.Find("crit")) {
      // No critical header extension is understood.
      *out = invalid;
      return nullptr;
    }
    const Value* algv = p.header.Find("alg");
    std::string alg = algv && algv->IsString() ? algv->AsString() : "";
    if (!wantAlg.empty() && wantAlg != alg) {
      *out = invalid;
      return nullptr;
    }
    if (!VerifySignature(p, alg, hasSecret ? &secret : nullptr, hasCert ? &cert : nullptr)) {
      *out = invalid;
      return nullptr;
    }
    if (!p.nested) break;
    token = p.rawPayload;
  }
  if (!p.payload.IsObject()) {
    *out = invalid;
    return nullptr;
  }
  double now;
  if (const Value* t = cons.Find("time")) {
    now = t->AsDouble();
  } else {
    now = static_cast<double>(NowNs(c));
  }
  const Value& claims = p.payload;
  for (const char* claim : {"exp", "nbf"}) {
    const Value* v = claims.Find(claim);
    if (v && !v->IsNumber()) return BuiltinErr(fn, std::string(claim) + " value must be a number");
  }
  if (const Value* exp = claims.Find("exp"); exp && now >= Seconds(*exp) * 1e9) {
    *out = invalid;
    return nullptr;
  }
  if (const Value* nbf = claims.Find("nbf"); nbf && now < Seconds(*nbf) * 1e9) {
    *out = invalid;
    return nullptr;
  }
  if (const Value* iss = cons.Find("iss")) {
    const Value* got = claims.Find("iss");
    if (!got || !(*got == *iss)) {
      *out = invalid;
      return nullptr;
    }
  }
  const Value* aud = claims.Find("aud");
  const Value* wantAud = cons.Find("aud");
  if (aud || wantAud) {
    bool ok = false;
    if (aud && wantAud) {
      if (aud->IsString()) ok = *aud == *wantAud;
      if (aud->IsArray()) {
        for (const Value& x : aud->Items()) ok = ok || x == *wantAud;
      }
    }
    if (!ok) {
      *out = invalid;
      return nullptr;
    }
  }
  *out = Value::Array({Value::Bool(true), p.header, p.payload});
  return nullptr;
}

}  // namespace

void RegisterJwtFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"io.jwt.decode", 1, IoJwtDecode},
      {"io.jwt.verify_hs256", 2, IoJwtVerifyHs256},
      {"io.jwt.verify_hs384", 2, IoJwtVerifyHs384},
      {"io.jwt.verify_hs512", 2, IoJwtVerifyHs512},
      {"io.jwt.verify_rs256", 2, IoJwtVerifyRs256},
      {"io.jwt.verify_rs384", 2, IoJwtVerifyRs384},
      {"io.jwt.verify_rs512", 2, IoJwtVerifyRs512},
      {"io.jwt.verify_ps256", 2, IoJwtVerifyPs256},
      {"io.jwt.verify_ps384", 2, IoJwtVerifyPs384},
      {"io.jwt.verify_ps512", 2, IoJwtVerifyPs512},
      {"io.jwt.verify_es256", 2, IoJwtVerifyEs256},
      {"io.jwt.verify_es384", 2, IoJwtVerifyEs384},
      {"io.jwt.verify_es512", 2, IoJwtVerifyEs512},
      {"io.jwt.verify_eddsa", 2, IoJwtVerifyEddsa},
  };
  AppendDeterministic(out, functions);
  // Not deterministic: decode_verify checks times against the clock; the ECDSA and PSS signatures
  // of encode_sign are random.
  const Builtin others[] = {
      {"io.jwt.encode_sign_raw", 3, IoJwtEncodeSignRaw},
      {"io.jwt.encode_sign", 3, IoJwtEncodeSign},
      {"io.jwt.decode_verify", 2, IoJwtDecodeVerify},
  };
  Append(out, others);
}

}  // namespace tester::rego::bi
