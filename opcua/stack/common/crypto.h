// The server's key pair and certificate (for encrypted user-token passwords), random bytes
// and constant-time comparison.
#pragma once
#include <string>
#include <string_view>

namespace ua {

std::string RandomBytes(size_t n);

// Equal contents, in a time that does not depend on where they differ or on the stored
// value's length.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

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
