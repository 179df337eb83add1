// Ownership of OpenSSL keys for the built-ins that read or use them (jwt, x509).
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace tester::rego::bi {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// An owned EVP_PKEY; freed with EVP_PKEY_free.
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace tester::rego::bi
