#include "support/test_certificate.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vorlane_test {
namespace {

// Names the browser may use for the imitation marketplace; the test browser
// ignores certificate errors anyway, other clients may check the names.
const char* kSubjectAltNames =
    "DNS:localhost,IP:127.0.0.1,IP:::1,"
    "DNS:amazon.com,DNS:*.amazon.com,DNS:amazon.ca,DNS:*.amazon.ca,"
    "DNS:amazon.com.mx,DNS:*.amazon.com.mx,DNS:amazon.com.br,DNS:*.amazon.com.br,"
    "DNS:amazon.co.uk,DNS:*.amazon.co.uk,DNS:amazon.de,DNS:*.amazon.de,"
    "DNS:amazon.fr,DNS:*.amazon.fr,DNS:amazon.it,DNS:*.amazon.it,"
    "DNS:amazon.es,DNS:*.amazon.es,DNS:amazon.nl,DNS:*.amazon.nl,"
    "DNS:amazon.se,DNS:*.amazon.se,DNS:amazon.pl,DNS:*.amazon.pl,"
    "DNS:amazon.com.be,DNS:*.amazon.com.be,DNS:amazon.com.tr,DNS:*.amazon.com.tr,"
    "DNS:amazon.ae,DNS:*.amazon.ae,DNS:amazon.sa,DNS:*.amazon.sa,DNS:amazon.eg,DNS:*.amazon.eg,"
    "DNS:amazon.in,DNS:*.amazon.in,DNS:amazon.co.jp,DNS:*.amazon.co.jp,"
    "DNS:amazon.sg,DNS:*.amazon.sg,DNS:amazon.com.au,DNS:*.amazon.com.au,"
    "DNS:amazon.cn,DNS:*.amazon.cn,DNS:amazon-adsystem.com,DNS:*.amazon-adsystem.com,"
    "DNS:example.org,DNS:*.example.org,DNS:example.com,DNS:*.example.com";

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// One EC P-256 key and self-signed certificate per test process.
const KeyAndCert& made_certificate() {
  static const KeyAndCert made = [] {
    KeyAndCert kc;
    kc.key = EVP_EC_gen("P-256");
    if (!kc.key) openssl_failure("EVP_EC_gen");
    kc.cert = X509_new();
    if (!kc.cert) openssl_failure("X509_new");
    X509_set_version(kc.cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(kc.cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(kc.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(kc.cert), 30L * 24 * 3600);
    X509_set_pubkey(kc.cert, kc.key);
    X509_NAME* name = X509_get_subject_name(kc.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vorlane test marketplace"), -1, -1, 0);
    X509_set_issuer_name(kc.cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, kc.cert, kc.cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, kSubjectAltNames},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) openssl_failure("X509V3_EXT_conf_nid");
      X509_add_ext(kc.cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (!X509_sign(kc.cert, kc.key, EVP_sha256())) openssl_failure("X509_sign");
    return kc;  // kept for the life of the process
  }();
  return made;
}

}  // namespace

void use_test_certificate(ssl_ctx_st* ctx) {
  const auto& kc = made_certificate();
  if (SSL_CTX_use_certificate(ctx, kc.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, kc.key) != 1)
    throw std::runtime_error("test certificate: cannot load into the TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
}

}  // namespace vorlane_test
