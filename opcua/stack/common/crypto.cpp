/*
 * Keeps the RSA key and self-signed certificate a server shows its clients, and does the RSA work
 * in both directions. LoadOrCreate takes the stored pair when key and certificate belong together;
 * otherwise it has Generate make a key, which MakeCertificate then certifies, and stores both. The
 * object owns the key, frees it when it is replaced or destroyed, and holds the certificate as DER
 * bytes. Decrypt needs that key, while EncryptWithCertificate works from another party's
 * certificate and touches no object state.
 */
#include "opcua/stack/common/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace ua {

namespace {

// Gives the untyped key pointer its OpenSSL type back; ownership does not move.
EVP_PKEY* K(void* p) { return static_cast<EVP_PKEY*>(p); }

// False only when the file cannot be opened. An empty file gives true and an empty text, so
// LoadOrCreate tests for that itself.
bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Writes a file readable by its owner only (or with `mode`), through a temporary name.
bool WritePrivate(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary file lies in the same directory because rename replaces a file in one step only
  // within a file system: a reader finds the old content or the new, not a half-written file.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on a new file, so `mode` holds from its creation. The umask may take bits away
  // here (0644 under umask 077 gives 0600), which the fchmod after it puts back.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    // A write may take only part of the data; the next round goes on from there.
    done += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    // The generator failed: fall back to the kernel's.
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (f) {
      size_t got = std::fread(s.data(), 1, n, f);
      (void)got;
      std::fclose(f);
    }
  }
  return s;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Both inputs are reduced to 32-byte digests, so the comparison covers the same number of bytes
  // even for texts of different length and does not stop at the first difference.
  unsigned char ha[SHA256_DIGEST_LENGTH], hb[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), ha);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), hb);
  return CRYPTO_memcmp(ha, hb, sizeof ha) == 0;
}

bool EncryptWithCertificate(std::string_view certificateDer, std::string_view plain, RsaPadding padding,
                            std::string& cipher) {
  cipher.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(certificateDer.data());
  // An empty or unreadable certificate leaves the pointers from here on null, which makes `ok`
  // false and lets the clean-up below serve every path.
  X509* x = certificateDer.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
  EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
  EVP_PKEY_CTX* ctx = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1;
  // The bytes padding takes from each block. With a 2048-bit key a block is 256 bytes: PKCS #1
  // leaves 245 for data, OAEP with SHA-1 (2 * 20 + 2 = 42) leaves 214, and with SHA-256 (66) 190.
  size_t overhead = 11;
  if (ok && padding == RsaPadding::Pkcs1) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  } else if (ok) {
    const EVP_MD* md = padding == RsaPadding::OaepSha256 ? EVP_sha256() : EVP_sha1();
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1;
    overhead = 2 * static_cast<size_t>(EVP_MD_get_size(md)) + 2;
  }
  const size_t block = key ? static_cast<size_t>(EVP_PKEY_get_size(key)) : 0;
  // Without this the unsigned subtraction in the loop would wrap for a key too small for its
  // padding.
  ok = ok && block > overhead;
  std::string out(block, '\0');
  size_t off = 0;
  // The end is tested after the first piece, so an empty text still gives one block. 500 bytes
  // under OAEP with SHA-1 go as 214, 214 and 72, which makes 768 bytes of cipher.
  while (ok) {
    const size_t piece = std::min(block - overhead, plain.size() - off);
    // Goes in as the room in the buffer and comes back as the length written, so it is set anew
    // for each piece.
    size_t len = block;
    ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data() + off), piece) == 1;
    if (ok) cipher.append(out.data(), len);
    off += piece;
    if (off >= plain.size()) break;
  }
  if (ctx) EVP_PKEY_CTX_free(ctx);
  if (key) EVP_PKEY_free(key);
  if (x) X509_free(x);
  if (!ok) cipher.clear();
  return ok;
}

ServerKeys::~ServerKeys() {
  if (key_) EVP_PKEY_free(K(key_));
}

bool ServerKeys::Generate(const std::string& applicationUri, const std::string& hostName) {
  if (key_) {
    EVP_PKEY_free(K(key_));
    key_ = nullptr;
  }
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (!pkey) return false;
  // From here the object owns the key, also when making the certificate fails.
  key_ = pkey;
  return MakeCertificate(applicationUri, hostName);
}

bool ServerKeys::MakeCertificate(const std::string& applicationUri, const std::string& hostName) {
  X509* x = X509_new();
  if (!x) return false;
  bool ok = false;
  // A loop that runs once, so each failure can break out to the one X509_free below.
  do {
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x, 2);
    std::string serial = RandomBytes(16);
    // With the top bit clear the serial number is positive and fits 16 bytes; DER would need a
    // further zero byte in front of a set bit.
    serial[0] = static_cast<char>(serial[0] & 0x7F);
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
    if (!bn) break;
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Valid from a day ago, so a client whose clock runs somewhat behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 20L * 365 * 24 * 3600);
    X509_set_pubkey(x, K(key_));
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("dedirar OPC UA server"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("dedirar"), -1, -1, 0);
    // Issuer and subject are the same name: the certificate is signed with its own key.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The subject key identifier "hash" is computed from the public key of this certificate, so
    // the key must be set before the extensions are made.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // OPC UA clients compare this URI with the application URI the server reports, so the two must
    // agree.
    std::string san = "URI:" + applicationUri;
    if (!hostName.empty()) san += ",DNS:" + hostName;
    const std::pair<int, std::string> exts[] = {
        {NID_subject_alt_name, san},
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
        {NID_subject_key_identifier, "hash"},
    };
    bool extOk = true;
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      if (!ext) {
        extOk = false;
        break;
      }
      // X509_add_ext stores a copy, so the extension is freed here either way.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (!extOk) break;
    // Signing comes last because the signature covers every field set above.
    if (X509_sign(x, K(key_), EVP_sha256()) <= 0) break;
    // The first call only measures. The second writes and moves its pointer on, hence the separate
    // `p`.
    int len = i2d_X509(x, nullptr);
    if (len <= 0) break;
    certDer_.assign(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(certDer_.data());
    i2d_X509(x, &p);
    ok = true;
  } while (false);
  X509_free(x);
  return ok;
}

bool ServerKeys::LoadOrCreate(const std::string& dir, const std::string& applicationUri,
                              const std::string& hostName) {
  const std::string keyPath = dir + "/" + kKeyFile;
  const std::string certPath = dir + "/" + kCertFile;
  std::string pem, der;
  if (ReadAll(keyPath, pem) && ReadAll(certPath, der) && !pem.empty() && !der.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Both files may be readable and still come from different pairs, as when only the key was
    // replaced; such a pair is made anew.
    bool match = pkey && x && X509_check_private_key(x, pkey) == 1;
    if (x) X509_free(x);
    if (match) {
      if (key_) EVP_PKEY_free(K(key_));
      key_ = pkey;
      certDer_ = der;
      ::chmod(keyPath.c_str(), 0600);
      return true;
    }
    if (pkey) EVP_PKEY_free(pkey);
  }
  if (!Generate(applicationUri, hostName)) return false;
  // Store the new pair; the key readable by its owner only.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio && PEM_write_bio_PrivateKey(bio, K(key_), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string keyPem(data, static_cast<size_t>(len));
    // The certificate is written only after its key. If storing fails the new pair still serves
    // this run, and the next start makes another unless it finds a matching pair.
    if (WritePrivate(keyPath, keyPem, 0600)) WritePrivate(certPath, certDer_, 0644);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
  }
  if (bio) BIO_free(bio);
  return true;
}

bool ServerKeys::Decrypt(std::string_view cipher, bool sha256, std::string& plain) const {
  plain.clear();
  if (!key_) return false;
  const size_t block = static_cast<size_t>(EVP_PKEY_get_size(K(key_)));
  // The cipher must be whole blocks, at most 64 of them: with a 2048-bit key 512 bytes are two
  // blocks, 300 are refused, and so is anything above 16384.
  if (block == 0 || cipher.empty() || cipher.size() % block != 0 || cipher.size() > 64 * block) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(K(key_), nullptr);
  if (!ctx) return false;
  // Unless `sha256` is set, OAEP keeps OpenSSL's default digest, SHA-1.
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1;
  if (ok && sha256)
    ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
  std::string out(block, '\0');
  for (size_t off = 0; ok && off < cipher.size(); off += block) {
    size_t outLen = block;
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen,
                         reinterpret_cast<const unsigned char*>(cipher.data() + off), block) != 1) {
      ok = false;
      break;
    }
    // Only the `outLen` bytes recovered from this block are taken, as padding makes them fewer
    // than the block.
    plain.append(out.data(), outLen);
  }
  OPENSSL_cleanse(out.data(), out.size());
  EVP_PKEY_CTX_free(ctx);
  // A failure in a later block also wipes what the earlier ones gave, so the caller gets the whole
  // text or nothing.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return ok;
}

}  // namespace ua
