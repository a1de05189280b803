/*
 * Builds a small certificate authority with OpenSSL and signs server certificates with it. The
 * constructor makes the root key and a self-signed root; issue() makes a fresh key for each
 * certificate, names the root as issuer and signs with the root's key. Both fill in names and
 * extensions before X509_sign, because the signature covers them and a later change would break
 * it. Results leave as PEM text, and a failed check() throws std::runtime_error.
 */
#include "testing/standin-service/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kalo::standin {
namespace {

// The free function is a template argument, so the deleter holds no state and one template serves
// all three OpenSSL types.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string pemOf(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while the BIO still lives.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate encoding");
  return pemOf(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key encoding");
  return pemOf(bio.get());
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject matter to some values: "hash" is computed from the subject's key, "keyid"
  // is copied from the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  // The certificate takes a copy, so the extension is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a peer whose clock runs slightly behind still accepts it, until 24
  // hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

struct TestAuthority::Keys {
  KeyPtr key;
  CertPtr cert;
  // Mutable because issue() is const yet must count on; the root has serial 1.
  mutable long nextSerial = 2;
};

TestAuthority::TestAuthority(const std::string& commonName) : keys_(new Keys) {
  keys_->key = newKey();
  keys_->cert = newCertificate(keys_->key.get(), commonName, 1);
  X509_set_issuer_name(keys_->cert.get(), X509_get_subject_name(keys_->cert.get()));
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() depends on this extension: "keyid" there has nothing to copy without it.
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(keys_->cert.get(), keys_->key.get(), EVP_sha256()) > 0, "CA signature");
  certificatePem_ = kalo::standin::certificatePem(keys_->cert.get());
}

TestAuthority::~TestAuthority() { delete keys_; }

IssuedCertificate TestAuthority::issue(const std::vector<std::string>& dnsNames) const {
  KeyPtr key = newKey();
  CertPtr cert = newCertificate(key.get(), dnsNames.empty() ? "standin" : dnsNames.front(), keys_->nextSerial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string sans;
  // For a.test and b.test this gives "DNS:a.test,DNS:b.test"; an empty list gets no such extension
  // and the common name "standin".
  for (const std::string& name : dnsNames) sans += (sans.empty() ? "DNS:" : ",DNS:") + name;
  if (!sans.empty()) addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, sans);
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "certificate signature");
  return {kalo::standin::certificatePem(cert.get()), kalo::standin::keyPem(key.get())};
}

}  // namespace kalo::standin
