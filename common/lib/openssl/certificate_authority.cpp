#include "lib/openssl/certificate_authority.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

namespace corvane::openssl {
namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeBignum {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeCertificate>;

Error failure(std::string_view operation) {
  char reason[256] = "unknown error";
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return Error(std::string(operation) + " failed: " + reason);
}

bool is_ip_address(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

Result<Key> new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return failure("EVP_PKEY_Q_keygen");
  return key;
}

Status add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return failure("X509V3_EXT_conf_nid");
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  if (!added) return failure("X509_add_ext");
  return {};
}

// Signs `subject_key`'s certificate with `issuer_key`; a null issuer makes it self-signed.
Result<Certificate> make_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                                     EVP_PKEY* issuer_key, std::chrono::hours lifetime,
                                     const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new());
  if (!certificate) return failure("X509_new");
  X509* raw = certificate.get();
  std::unique_ptr<BIGNUM, FreeBignum> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(raw)) == nullptr) {
    return failure("serial number");
  }
  if (X509_set_version(raw, X509_VERSION_3) != 1 || X509_gmtime_adj(X509_getm_notBefore(raw), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(raw), static_cast<long>(lifetime.count()) * 3600) == nullptr ||
      X509_set_pubkey(raw, subject_key) != 1) {
    return failure("certificate fields");
  }
  X509_NAME* subject = X509_get_subject_name(raw);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(raw, issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1) {
    return failure("certificate names");
  }
  for (const auto& [nid, value] : extensions) {
    if (auto added = add_extension(raw, issuer != nullptr ? issuer : raw, nid, value); !added) {
      return std::move(added).error();
    }
  }
  if (X509_sign(raw, issuer_key, EVP_sha256()) <= 0) return failure("X509_sign");
  return certificate;
}

template <typename Write>
Result<std::string> to_pem(Write write) {
  std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return failure("PEM write");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<ServerCredentials> mint_server_credentials(std::string_view authority_name,
                                                  const std::vector<std::string>& hosts,
                                                  std::chrono::hours lifetime) {
  if (hosts.empty()) return fail("a server certificate needs at least one host");
  std::string alternative_names;
  for (const auto& host : hosts) {
    // The names are joined into one configuration text, where these would split an entry.
    if (host.empty() || host.find_first_of(", \t\r\n") != std::string::npos) {
      return fail("not a host name or address: \"" + host + "\"");
    }
    if (!alternative_names.empty()) alternative_names += ',';
    alternative_names += (is_ip_address(host) ? "IP:" : "DNS:") + host;
  }
  auto authority_key = new_key();
  if (!authority_key) return std::move(authority_key).error();
  auto server_key = new_key();
  if (!server_key) return std::move(server_key).error();

  auto authority = make_certificate(authority_key->get(), std::string(authority_name), nullptr, authority_key->get(),
                                    lifetime,
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"}});
  if (!authority) return std::move(authority).error();
  auto server = make_certificate(server_key->get(), hosts.front(), authority->get(), authority_key->get(), lifetime,
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, alternative_names},
                                  {NID_subject_key_identifier, "hash"},
                                  {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::move(server).error();

  ServerCredentials credentials;
  auto authority_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, authority->get()); });
  auto server_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server->get()); });
  auto key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, server_key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!authority_pem) return std::move(authority_pem).error();
  if (!server_pem) return std::move(server_pem).error();
  if (!key_pem) return std::move(key_pem).error();
  credentials.ca_certificate_pem = std::move(*authority_pem);
  credentials.certificate_pem = std::move(*server_pem);
  credentials.private_key_pem = std::move(*key_pem);
  return credentials;
}

}  // namespace corvane::openssl
