// UA-TCP framing: message headers, Hello/Acknowledge/Error, and the secure conversation
// chunk headers of the None security policy.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/stack/common/ua_binary.h"

namespace ua {

constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kSecurityPolicyBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
constexpr const char* kTransportProfileBinary = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// The 8-byte header every UA-TCP message starts with.
struct MessageHeader {
  char type[3] = {0, 0, 0};  // "HEL", "ACK", "ERR", "OPN", "CLO", "MSG"
  char chunk = 'F';          // 'F' final, 'C' intermediate, 'A' abort
  uint32_t size = 0;         // whole message, header included
  bool Is(const char* t) const { return type[0] == t[0] && type[1] == t[1] && type[2] == t[2]; }
};
constexpr size_t kHeaderSize = 8;

// Reads the header from at least 8 bytes.
MessageHeader ParseHeader(const void* data);
void WriteHeader(std::string& out, const char* type, char chunk, uint32_t size);

struct HelloMessage {
  uint32_t protocolVersion = 0;
  uint32_t receiveBufferSize = 0;
  uint32_t sendBufferSize = 0;
  uint32_t maxMessageSize = 0;
  uint32_t maxChunkCount = 0;
  std::string endpointUrl;
};
template <class S>
void Serialize(S& s, HelloMessage& v) {
  s(v.protocolVersion);
  s(v.receiveBufferSize);
  s(v.sendBufferSize);
  s(v.maxMessageSize);
  s(v.maxChunkCount);
  s(v.endpointUrl);
}

struct AcknowledgeMessage {
  uint32_t protocolVersion = 0;
  uint32_t receiveBufferSize = 0;
  uint32_t sendBufferSize = 0;
  uint32_t maxMessageSize = 0;
  uint32_t maxChunkCount = 0;
};
template <class S>
void Serialize(S& s, AcknowledgeMessage& v) {
  s(v.protocolVersion);
  s(v.receiveBufferSize);
  s(v.sendBufferSize);
  s(v.maxMessageSize);
  s(v.maxChunkCount);
}

struct ErrorMessage {
  StatusCode error = 0;
  std::string reason;
};
template <class S>
void Serialize(S& s, ErrorMessage& v) {
  s(v.error);
  s(v.reason);
}

// A whole HEL/ACK/ERR message with its header.
template <class T>
std::string FrameSimple(const char* type, const T& body) {
  std::string payload = EncodeAs(body);
  std::string out;
  WriteHeader(out, type, 'F', static_cast<uint32_t>(kHeaderSize + payload.size()));
  out += payload;
  return out;
}

// Security headers of secure conversation messages.
struct AsymmetricSecurityHeader {
  std::string securityPolicyUri;
  std::string senderCertificate;
  std::string receiverCertificateThumbprint;
};
template <class S>
void Serialize(S& s, AsymmetricSecurityHeader& v) {
  s(v.securityPolicyUri);
  s(v.senderCertificate);
  s(v.receiverCertificateThumbprint);
}

// One received secure conversation chunk, split into its parts.
struct SecureChunk {
  MessageHeader header;
  uint32_t channelId = 0;
  uint32_t tokenId = 0;                 // MSG and CLO
  AsymmetricSecurityHeader asymmetric;  // OPN
  uint32_t sequenceNumber = 0;
  uint32_t requestId = 0;
  std::string_view body;
};

// Parses a whole OPN, CLO or MSG chunk (header included); raises DecodeError when malformed.
SecureChunk ParseSecureChunk(std::string_view chunk);

// Builds the chunks of one message. `type` is "OPN", "CLO" or "MSG"; each chunk holds at most
// `maxChunkSize` bytes in all. Gives the number of chunks written; `nextSeq` advances by it.
size_t BuildChunks(std::string& out, const char* type, uint32_t channelId, uint32_t tokenId, uint32_t requestId,
                   std::string_view body, uint32_t maxChunkSize, uint32_t& nextSeq);

// Size of the headers in front of each MSG body piece (header, channel id, token id,
// sequence header).
constexpr uint32_t kSymmetricOverhead = 24;

// Sequence numbers wrap below 1024 once they pass 4294966271.
uint32_t NextSequenceNumber(uint32_t s);
// Whether `next` is the sequence number that may follow `last` (wrapping included).
bool SequenceFollows(uint32_t last, uint32_t next);

// Joins the MSG chunks of one message at a time, within a size and a chunk count.
class ChunkAssembler {
 public:
  enum class Step {
    Partial,   // more chunks to come
    Complete,  // `body` is the whole message
    TooLarge,  // the message passed a limit: `body` holds its first bytes only (for its request header)
    Aborted,   // the sender gave the message up
    Mixed,     // a chunk of another message came before this one ended
    BadType,   // neither 'C', 'F' nor 'A'
  };
  struct Message {
    uint32_t requestId = 0;
    std::string_view body;  // valid until the next Add
  };
  Step Add(const SecureChunk& chunk, uint32_t maxMessageSize, uint32_t maxChunkCount, Message& out);
  bool Assembling() const { return assembling_; }
  // Bytes of the unfinished message held so far, and what its buffers take.
  size_t Pending() const { return assembling_ ? partial_.size() : 0; }
  size_t Capacity() const { return partial_.capacity() + done_.capacity(); }
  void Reset();
  // Reset, and the buffers handed back too.
  void Release();

 private:
  std::string partial_;
  std::string done_;
  uint32_t requestId_ = 0;
  uint32_t chunks_ = 0;
  bool tooLarge_ = false;
  bool assembling_ = false;
};

}  // namespace ua
