// The server's key pair and certificate (for encrypted user-token passwords), the client's
// encryption of a secret with a server's certificate, random bytes and constant-time
// comparison.
#pragma once
#include <string>
#include <string_view>

namespace ua {

std::string RandomBytes(size_t n);

// Equal contents, in a time that does not depend on where they differ or on the stored
// value's length.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Asymmetric encryption algorithms of user-token secrets, as the token names them.
constexpr const char* kRsaOaepSha1 = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr const char* kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
constexpr const char* kRsaPkcs1 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";

enum class RsaPadding { Pkcs1, OaepSha1, OaepSha256 };

// Encrypts `plain` with the public key of a DER certificate (the first of a chain), block
// by block; false when the certificate or its key cannot be used.
bool EncryptWithCertificate(std::string_view certificateDer, std::string_view plain, RsaPadding padding,
                            std::string& cipher);

class ServerKeys {
 public:
  ServerKeys() = default;
  ~ServerKeys();
  ServerKeys(const ServerKeys&) = delete;
  ServerKeys& operator=(const ServerKeys&) = delete;

  // Loads the key pair and certificate from `dir`, or makes them there on first use (key
  // file mode 0600). When the folder cannot be written the pair lives in memory only.
  // Gives false when no key pair could be had at all.
  bool LoadOrCreate(const std::string& dir, const std::string& applicationUri, const std::string& hostName);
  // A fresh pair in memory (tests).
  bool Generate(const std::string& applicationUri, const std::string& hostName);
  bool Ready() const { return key_ != nullptr; }
  const std::string& CertificateDer() const { return certDer_; }

  // Decrypts an RSA-OAEP password block list (SHA-1 or SHA-256 OAEP); false when it fails.
  bool Decrypt(std::string_view cipher, bool sha256, std::string& plain) const;

  static constexpr const char* kKeyFile = "opcua_server_key.pem";
  static constexpr const char* kCertFile = "opcua_server_cert.der";

 private:
  bool MakeCertificate(const std::string& applicationUri, const std::string& hostName);
  void* key_ = nullptr;  // EVP_PKEY
  std::string certDer_;
};

}  // namespace ua
