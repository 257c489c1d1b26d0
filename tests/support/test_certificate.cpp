/*
 * Builds a certificate that is its own issuer, signs it with a freshly generated key and returns
 * both as PEM text. OpenSSL objects sit in owning pointers, so an early error return frees
 * whatever was made. Fields and extensions are filled in before signing, because the signature
 * covers them.
 */
#include "support/test_certificate.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmorin::test {

namespace {

// The free function is a template argument, so the deleter holds no state and the pointer stays
// the size of a raw one.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

bool is_address(const std::string& h) {
  return h.find_first_not_of("0123456789.") == std::string::npos || h.find(':') != std::string::npos;
}

std::string drain(BIO* b) {
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied out before it is freed.
  long n = BIO_ctrl(b, BIO_CTRL_INFO, 0, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool add_ext(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy at the end of the list (-1), so `ext` still frees its own.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<TestCertificate> make_self_signed(const std::vector<std::string>& hosts) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert || hosts.empty()) return Error("could not make a test certificate");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(hosts.front().c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ',';
    san += (is_address(h) ? "IP:" : "DNS:") + h;
  }
  if (!add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(cert.get(), NID_subject_alt_name, san) ||
      !add_ext(cert.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return Error("could not sign a test certificate");

  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the private key is written unencrypted.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error("could not write a test certificate");
  return TestCertificate{drain(cert_bio.get()), drain(key_bio.get())};
}

}  // namespace velmorin::test
