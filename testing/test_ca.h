/*
 * Builds X.509 certificates in memory: a self-signed root, then host certificates signed with the
 * root's key. The constructor makes the root once, and issuing reads its name and key without
 * changing them. Both paths fill in the fields, add the extensions and sign last, because the
 * signature covers everything set before it.
 */
#pragma once
// A certificate authority of the test's own, made with OpenSSL: its root and certificates it
// issues for a host.
#include <QByteArray>
#include <QString>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pelk::testing {

struct IssuedCertificate {
  QByteArray certPem;
  QByteArray keyPem;
};

class TestCa {
 public:
  explicit TestCa(const char* commonName = "Pelk test CA") : _key(newKey(), EVP_PKEY_free), _cert(X509_new(), X509_free) {
    fill(_cert.get(), commonName, 1);
    // Issuer and subject are the same name, which together with signing by its own key makes this
    // a root.
    X509_set_issuer_name(_cert.get(), X509_get_subject_name(_cert.get()));
    X509_set_pubkey(_cert.get(), _key.get());
    extend(_cert.get(), _cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    extend(_cert.get(), _cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(_cert.get(), _key.get(), EVP_sha256());
  }

  QByteArray rootPem() const { return pemOf(_cert.get()); }

  // A server certificate for one host ("127.0.0.1" goes in as an IP address).
  IssuedCertificate issue(const QString& host) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(newKey(), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    fill(cert.get(), host.toUtf8().constData(), 2);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(_cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    const bool ip = !host.isEmpty() && host[0].isDigit();
    extend(cert.get(), _cert.get(), NID_subject_alt_name, ((ip ? "IP:" : "DNS:") + host).toUtf8().constData());
    extend(cert.get(), _cert.get(), NID_ext_key_usage, "serverAuth");
    X509_sign(cert.get(), _key.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is passed, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copies the bytes, since data points into memory that BIO_free releases.
    IssuedCertificate out{pemOf(cert.get()), QByteArray(data, int(size))};
    BIO_free(bio);
    return out;
  }

 private:
  static EVP_PKEY* newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
  static void fill(X509* cert, const char* commonName, long serial) {
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until a day from now, in seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  }
  static void extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  static QByteArray pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
  }

  // Signs the root and each issued certificate.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> _key;
  std::unique_ptr<X509, decltype(&X509_free)> _cert;
};

}  // namespace pelk::testing
