#pragma once
// The imitation marketplace's certificate: one EC P-256 key and self-signed
// certificate per process, made at first use, for the marketplace's own names
// (see kSubjectAltNames) and loopback.

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vorlane_test {

// Loads the key and certificate into `ctx` and requires TLS 1.2 or later;
// throws std::runtime_error when OpenSSL refuses.
void use_test_certificate(ssl_ctx_st* ctx);

}  // namespace vorlane_test
