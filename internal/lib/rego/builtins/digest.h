// Digests and MACs for the built-ins (crypto.*, io.jwt.*, providers.aws.sign_req): the one
// place that computes them. Thread-safe; OpenSSL's digests are given as EVP_MD pointers.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>

namespace tester::rego::bi {

// Lowercase hex of n bytes.
std::string Hex(const unsigned char* p, std::size_t n);
inline std::string Hex(const std::string& bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
// The digest of data, as raw bytes.
std::string HashRaw(const EVP_MD* md, const std::string& data);
// The HMAC of data under key, as raw bytes.
std::string HmacRaw(const EVP_MD* md, const std::string& key, const std::string& data);

}  // namespace tester::rego::bi
