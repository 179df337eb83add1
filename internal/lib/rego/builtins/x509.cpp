// Certificate and key built-ins: crypto.x509.*, crypto.parse_private_keys.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "internal/lib/rego/builtins/go_errors.h"
#include "internal/lib/rego/builtins/pkey.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

using Cert = std::unique_ptr<X509, X509Free>;

// Standard base64, padded, as PEM bodies carry it: line breaks are ignored.
bool Base64Decode(const std::string& in, std::string* out) {
  std::string clean;
  for (char c : in) {
    if (c != '\n' && c != '\r') clean += c;
  }
  return B64Decode(std::move(clean), kB64, false, out);
}

// Why Base64Decode refused the text.
std::string Base64Error(const std::string& in) {
  std::size_t at = GoBase64CorruptAt(in, kB64);
  return at == std::string::npos ? "illegal base64 data" : GoBase64Error(at);
}

// The certificates' bytes: PEM text, base64 of PEM, or base64 of (concatenated) DER.
errors::Err CertBytes(std::string_view fn, const std::string& in, std::string* out, bool* pem) {
  if (in.find("-----BEGIN") != std::string::npos) {
    *out = in;
    *pem = true;
    return nullptr;
  }
  if (!Base64Decode(in, out)) return BuiltinErr(fn, Base64Error(in));
  *pem = out->find("-----BEGIN") != std::string::npos;
  return nullptr;
}

std::vector<Cert> ReadCerts(const std::string& bytes, bool pem) {
  std::vector<Cert> certs;
  if (pem) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(x);
    BIO_free(bio);
    return certs;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    X509* x = d2i_X509(nullptr, &p, end - p);
    if (!x) break;
    certs.emplace_back(x);
  }
  return certs;
}

Value NameObject(X509_NAME* name) {
  auto field = [&](int nid) -> std::vector<std::string> {
    std::vector<std::string> out;
    int i = -1;
    while ((i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0) {
      ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
      unsigned char* utf8 = nullptr;
      int len = ASN1_STRING_to_UTF8(&utf8, s);
      if (len >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
      OPENSSL_free(utf8);
    }
    return out;
  };
  auto list = [&](int nid) {
    std::vector<std::string> v = field(nid);
    if (v.empty()) return Value::Null();
    ValueList items;
    for (auto& s : v) items.push_back(Value::String(s));
    return Value::Array(std::move(items));
  };
  std::vector<std::string> cn = field(NID_commonName);
  std::vector<std::string> serial = field(NID_serialNumber);
  return Value::Object(
      {{Value::String("CommonName"), Value::String(cn.empty() ? "" : cn.back())},
       {Value::String("Country"), list(NID_countryName)},
       {Value::String("Organization"), list(NID_organizationName)},
       {Value::String("OrganizationalUnit"), list(NID_organizationalUnitName)},
       {Value::String("Locality"), list(NID_localityName)},
       {Value::String("Province"), list(NID_stateOrProvinceName)},
       {Value::String("StreetAddress"), list(NID_streetAddress)},
       {Value::String("PostalCode"), list(NID_postalCode)},
       {Value::String("SerialNumber"), Value::String(serial.empty() ? "" : serial.back())}});
}

// DNSNames, URIStrings, EmailAddresses and IPAddresses from subject alternative names.
void AltNames(const GENERAL_NAMES* names, MemberList* m) {
  ValueList dns, uris, emails, ips;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    auto text = [](const ASN1_STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    };
    if (g->type == GEN_DNS) dns.push_back(Value::String(text(g->d.dNSName)));
    if (g->type == GEN_URI) uris.push_back(Value::String(text(g->d.uniformResourceIdentifier)));
    if (g->type == GEN_EMAIL) emails.push_back(Value::String(text(g->d.rfc822Name)));
    if (g->type == GEN_IPADD) {
      char buf[64] = {0};
      const ASN1_OCTET_STRING* ip = g->d.iPAddress;
      if (ip->length == 4) {
        std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", ip->data[0], ip->data[1], ip->data[2],
                      ip->data[3]);
        ips.push_back(Value::String(buf));
      }
    }
  }
  auto put = [&](const char* k, ValueList v) {
    m->emplace_back(Value::String(k), v.empty() ? Value::Null() : Value::Array(std::move(v)));
  };
  put("DNSNames", std::move(dns));
  put("URIStrings", std::move(uris));
  put("EmailAddresses", std::move(emails));
  put("IPAddresses", std::move(ips));
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Value CertObject(X509* x) {
  MemberList m;
  m.emplace_back(Value::String("Subject"), NameObject(X509_get_subject_name(x)));
  m.emplace_back(Value::String("Issuer"), NameObject(X509_get_issuer_name(x)));
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* dec = bn ? BN_bn2dec(bn) : nullptr;
  m.emplace_back(Value::String("SerialNumber"), dec ? Value::NumberFromText(dec) : Value::Int(0));
  OPENSSL_free(dec);
  BN_free(bn);
  m.emplace_back(Value::String("Version"), Value::Int(X509_get_version(x) + 1));
  m.emplace_back(Value::String("NotBefore"), Value::String(TimeText(X509_get0_notBefore(x))));
  m.emplace_back(Value::String("NotAfter"), Value::String(TimeText(X509_get0_notAfter(x))));
  m.emplace_back(Value::String("IsCA"), Value::Bool(X509_check_ca(x) > 0));
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  AltNames(names, &m);
  GENERAL_NAMES_free(names);
  return Value::Object(std::move(m));
}

// PEM text, or base64 of PEM.
std::string PemText(const std::string& in) {
  if (in.find("-----BEGIN") != std::string::npos) return in;
  std::string decoded;
  if (Base64Decode(in, &decoded) && decoded.find("-----BEGIN") != std::string::npos) return decoded;
  return "";
}

std::vector<Pkey> ReadPrivateKeys(const std::string& pem) {
  std::vector<Pkey> keys;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    const unsigned char* p = data;
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, len);
    if (k) keys.emplace_back(k);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return keys;
}

Value BigNumber(const char* param, EVP_PKEY* k) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &bn) != 1) return Value();
  char* dec = BN_bn2dec(bn);
  Value v = Value::NumberFromText(dec);
  OPENSSL_free(dec);
  BN_free(bn);
  return v;
}

std::string B64Url(const BIGNUM* bn) {
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  return B64Encode(bytes, kB64Url, false);
}

// A private key as an object of its numbers: N, E, D and Primes for RSA; D for others.
Value KeyObject(EVP_PKEY* k) {
  MemberList m;
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
    m.emplace_back(Value::String("N"), BigNumber(OSSL_PKEY_PARAM_RSA_N, k));
    m.emplace_back(Value::String("E"), BigNumber(OSSL_PKEY_PARAM_RSA_E, k));
    m.emplace_back(Value::String("D"), BigNumber(OSSL_PKEY_PARAM_RSA_D, k));
    m.emplace_back(Value::String("Primes"),
                   Value::Array({BigNumber(OSSL_PKEY_PARAM_RSA_FACTOR1, k),
                                 BigNumber(OSSL_PKEY_PARAM_RSA_FACTOR2, k)}));
  } else {
    Value d = BigNumber(OSSL_PKEY_PARAM_PRIV_KEY, k);
    if (d.defined()) m.emplace_back(Value::String("D"), d);
  }
  return Value::Object(std::move(m));
}

std::string DerBase64(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  return B64Encode(bytes, kB64, true);
}

errors::Err CryptoParsePrivateKeys(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("crypto.parse_private_keys", a, 0));
  if (a[0].AsString().empty()) {
    *out = Value::Null();
    return nullptr;
  }
  ValueList items;
  for (const Pkey& k : ReadPrivateKeys(PemText(a[0].AsString())))
    items.push_back(KeyObject(k.get()));
  *out = Value::Array(std::move(items));
  return nullptr;
}

errors::Err CryptoX509ParseRsaPrivateKey(BuiltinContext&, Args a, Value* out) {
  const char* fn = "crypto.x509.parse_rsa_private_key";
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  const std::string& in = a[0].AsString();
  std::string decoded;
  if (!in.starts_with("-----BEGIN") && !Base64Decode(in, &decoded))
    return BuiltinErr(fn, Base64Error(in));
  std::vector<Pkey> keys = ReadPrivateKeys(PemText(in));
  if (keys.empty() || EVP_PKEY_get_base_id(keys[0].get()) != EVP_PKEY_RSA)
    return BuiltinErr(fn, "failed to parse PEM block containing the key");
  // As a JSON Web Pkey.
  MemberList m;
  m.emplace_back(Value::String("kty"), Value::String("RSA"));
  static const std::pair<const char*, const char*> kParams[] = {
      {"n", OSSL_PKEY_PARAM_RSA_N},          {"e", OSSL_PKEY_PARAM_RSA_E},
      {"d", OSSL_PKEY_PARAM_RSA_D},          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  for (const auto& [name, param] : kParams) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(keys[0].get(), param, &bn) != 1) continue;
    m.emplace_back(Value::String(name), Value::String(B64Url(bn)));
    BN_free(bn);
  }
  *out = Value::Object(std::move(m));
  return nullptr;
}

errors::Err CryptoX509ParseKeypair(BuiltinContext&, Args a, Value* out) {
  const char* fn = "crypto.x509.parse_keypair";
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  REGO_RETURN_IF_ERROR(WantString(fn, a, 1));
  std::string certPem = PemText(a[0].AsString()), keyPem = PemText(a[1].AsString());
  if (certPem.empty()) return BuiltinErr(fn, "failed to decode the certificate");
  if (keyPem.empty()) return BuiltinErr(fn, "failed to decode the key");
  std::vector<Cert> certs = ReadCerts(certPem, true);
  if (certs.empty()) return BuiltinErr(fn, "tls: failed to find any PEM data in certificate input");
  std::vector<Pkey> keys = ReadPrivateKeys(keyPem);
  if (keys.empty()) return BuiltinErr(fn, "tls: failed to find any PEM data in key input");
  if (X509_check_private_key(certs[0].get(), keys[0].get()) != 1)
    return BuiltinErr(fn, "tls: private key does not match public key");
  ValueList ders;
  for (const Cert& c : certs) ders.push_back(Value::String(DerBase64(c.get())));
  *out = Value::Object({{Value::String("Certificate"), Value::Array(std::move(ders))},
                        {Value::String("PrivateKey"), KeyObject(keys[0].get())}});
  return nullptr;
}

errors::Err CryptoX509ParseCertificates(BuiltinContext&, Args a, Value* out) {
  const char* fn = "crypto.x509.parse_certificates";
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  std::string bytes;
  bool pem = false;
  REGO_RETURN_IF_ERROR(CertBytes(fn, a[0].AsString(), &bytes, &pem));
  std::vector<Cert> certs = ReadCerts(bytes, pem);
  if (certs.empty()) return BuiltinErr(fn, "x509: malformed certificate");
  ValueList items;
  for (const Cert& c : certs) items.push_back(CertObject(c.get()));
  *out = Value::Array(std::move(items));
  return nullptr;
}

errors::Err CryptoX509ParseAndVerifyCertificates(BuiltinContext& bc, Args a, Value* out) {
  const char* fn = "crypto.x509.parse_and_verify_certificates";
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  const Value invalid = Value::Array({Value::Bool(false), Value::EmptyArray()});
  std::string bytes;
  bool pem = false;
  if (CertBytes(fn, a[0].AsString(), &bytes, &pem)) {
    *out = invalid;
    return nullptr;
  }
  std::vector<Cert> certs = ReadCerts(bytes, pem);
  if (certs.size() < 2) {
    *out = invalid;
    return nullptr;
  }
  // The first is the trusted root, the last the leaf, the rest intermediates.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, certs.front().get());
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (std::size_t i = 1; i + 1 < certs.size(); ++i) sk_X509_push(chain, certs[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = X509_STORE_CTX_init(ctx, store, certs.back().get(), chain) == 1;
  // Validity is checked at the evaluation's own time, the one time.now_ns gives.
  if (ok) X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(NowNs(bc) / 1'000'000'000));
  ok = ok && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  if (!ok) {
    *out = invalid;
    return nullptr;
  }
  // The verified chain, from the leaf to the root.
  std::reverse(certs.begin(), certs.end());
  ValueList items;
  for (const Cert& c : certs) items.push_back(CertObject(c.get()));
  *out = Value::Array({Value::Bool(true), Value::Array(std::move(items))});
  return nullptr;
}

errors::Err CryptoX509ParseCertificateRequest(BuiltinContext&, Args a, Value* out) {
  const char* fn = "crypto.x509.parse_certificate_request";
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  std::string bytes;
  bool pem = false;
  REGO_RETURN_IF_ERROR(CertBytes(fn, a[0].AsString(), &bytes, &pem));
  X509_REQ* req = nullptr;
  if (pem) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    req = d2i_X509_REQ(nullptr, &p, static_cast<long>(bytes.size()));
  }
  if (!req) return BuiltinErr(fn, "asn1: structure error: the data is not a certificate request");
  MemberList m;
  m.emplace_back(Value::String("Subject"), NameObject(X509_REQ_get_subject_name(req)));
  m.emplace_back(Value::String("Version"), Value::Int(X509_REQ_get_version(req)));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  GENERAL_NAMES* names = nullptr;
  if (exts) {
    names =
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  }
  AltNames(names, &m);
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  *out = Value::Object(std::move(m));
  return nullptr;
}

}  // namespace

void RegisterX509Functions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"crypto.parse_private_keys", 1, CryptoParsePrivateKeys},
      {"crypto.x509.parse_rsa_private_key", 1, CryptoX509ParseRsaPrivateKey},
      {"crypto.x509.parse_keypair", 2, CryptoX509ParseKeypair},
      {"crypto.x509.parse_certificates", 1, CryptoX509ParseCertificates},
      {"crypto.x509.parse_certificate_request", 1, CryptoX509ParseCertificateRequest},
  };
  AppendDeterministic(out, functions);
  // Not deterministic: verifies validity against the clock.
  const Builtin others[] = {
      {"crypto.x509.parse_and_verify_certificates", 1, CryptoX509ParseAndVerifyCertificates},
  };
  Append(out, others);
}

}  // namespace tester::rego::bi
