/*
 * Cuts outgoing message bodies into numbered UA-TCP chunks, and takes received chunks apart and
 * joins them again. A received chunk goes through ParseSecureChunk, which yields a view into the
 * caller's buffer, and a message's chunks then go through ChunkAssembler, which copies a body only
 * when the message spans several chunks. BuildChunks does the reverse and advances the caller's
 * sequence counter once per chunk. The assembler holds the state of one message at a time, so
 * chunks must be added in the order received.
 */
#include "opcua/stack/common/ua_transport.h"

#include <algorithm>
#include <cstring>

namespace ua {

MessageHeader ParseHeader(const void* data) {
  const auto* p = static_cast<const uint8_t*>(data);
  MessageHeader h;
  std::memcpy(h.type, p, 3);
  h.chunk = static_cast<char>(p[3]);
  h.size = static_cast<uint32_t>(p[4]) | (static_cast<uint32_t>(p[5]) << 8) | (static_cast<uint32_t>(p[6]) << 16) |
           (static_cast<uint32_t>(p[7]) << 24);
  return h;
}

void WriteHeader(std::string& out, const char* type, char chunk, uint32_t size) {
  out.append(type, 3);
  out.push_back(chunk);
  Encoder e(out);
  e.UInt32(size);
}

SecureChunk ParseSecureChunk(std::string_view chunk) {
  if (chunk.size() < kHeaderSize) throw DecodeError(status::BadTcpMessageTypeInvalid, "short chunk");
  SecureChunk c;
  c.header = ParseHeader(chunk.data());
  // The size field counts the header too, so it must equal the length passed in; the caller has to
  // cut the stream at chunk borders first.
  if (c.header.size != chunk.size()) throw DecodeError(status::BadTcpMessageTypeInvalid, "chunk size mismatch");
  Decoder d(chunk.data() + kHeaderSize, chunk.size() - kHeaderSize);
  c.channelId = d.UInt32();
  if (c.header.Is("OPN")) {
    Reader r{d};
    r(c.asymmetric);
  } else {
    c.tokenId = d.UInt32();
  }
  c.sequenceNumber = d.UInt32();
  c.requestId = d.UInt32();
  // The body is a view into the caller's buffer, which must outlive the SecureChunk.
  c.body = std::string_view(reinterpret_cast<const char*>(d.Current()), d.Remaining());
  return c;
}

uint32_t NextSequenceNumber(uint32_t s) { return s >= 4294966271u ? 1 : s + 1; }

bool SequenceFollows(uint32_t last, uint32_t next) {
  if (next == last + 1) return true;
  return last >= 4294966271u && next < 1024;  // wrapped
}

void ChunkAssembler::Reset() {
  partial_.clear();
  done_.clear();
  assembling_ = false;
  tooLarge_ = false;
  chunks_ = 0;
}

void ChunkAssembler::Release() {
  Reset();
  partial_.shrink_to_fit();
  done_.shrink_to_fit();
}

ChunkAssembler::Step ChunkAssembler::Add(const SecureChunk& sc, uint32_t maxMessageSize, uint32_t maxChunkCount,
                                         Message& out) {
  const char kind = sc.header.chunk;
  if (kind == 'A') {
    Reset();
    return Step::Aborted;
  }
  if (kind != 'C' && kind != 'F') return Step::BadType;
  if (kind == 'F' && !assembling_) {
    // A message in one chunk: no copy.
    out.requestId = sc.requestId;
    out.body = sc.body;
    return sc.body.size() > maxMessageSize ? Step::TooLarge : Step::Complete;
  }
  if (!assembling_) {
    assembling_ = true;
    requestId_ = sc.requestId;
    chunks_ = 0;
    tooLarge_ = false;
    partial_.clear();
  } else if (sc.requestId != requestId_) {
    return Step::Mixed;
  }
  ++chunks_;
  if (!tooLarge_) {
    if (partial_.size() + sc.body.size() > maxMessageSize || chunks_ > maxChunkCount) {
      // The rest is dropped; the first bytes stay for the request header.
      tooLarge_ = true;
      partial_.resize(std::min<size_t>(partial_.size(), 256));
      partial_.shrink_to_fit();
    } else {
      partial_.append(sc.body);
    }
  }
  if (kind == 'C') return Step::Partial;
  assembling_ = false;
  // The finished message moves to done_ so that out.body can keep pointing at it while partial_ is
  // emptied for the next one; the swap keeps the capacity of both buffers for reuse.
  done_.swap(partial_);
  partial_.clear();
  out.requestId = requestId_;
  out.body = done_;
  return tooLarge_ ? Step::TooLarge : Step::Complete;
}

size_t BuildChunks(std::string& out, const char* type, uint32_t channelId, uint32_t tokenId, uint32_t requestId,
                   std::string_view body, uint32_t maxChunkSize, uint32_t& nextSeq) {
  const bool opn = std::memcmp(type, "OPN", 3) == 0;
  std::string asym;
  if (opn) {
    AsymmetricSecurityHeader h;
    h.securityPolicyUri = kSecurityPolicyNone;
    asym = EncodeAs(h);
  }
  const size_t overhead = opn ? (kHeaderSize + 4 + asym.size() + 8) : kSymmetricOverhead;
  // With maxChunkSize 8192 and the symmetric overhead of 24, a body of 10000 bytes becomes pieces
  // of 8168 and 1832. The floor of 1 keeps pos moving; with 0 the loop would never end.
  const size_t maxBody = maxChunkSize > overhead ? maxChunkSize - overhead : 1;
  size_t count = 0;
  size_t pos = 0;
  // Runs at least once, so an empty body still yields one final chunk.
  do {
    size_t piece = std::min(maxBody, body.size() - pos);
    bool last = pos + piece >= body.size();
    WriteHeader(out, type, last ? 'F' : 'C', static_cast<uint32_t>(overhead + piece));
    Encoder e(out);
    e.UInt32(channelId);
    if (opn)
      out += asym;
    else
      e.UInt32(tokenId);
    e.UInt32(nextSeq);
    nextSeq = NextSequenceNumber(nextSeq);
    e.UInt32(requestId);
    out.append(body.data() + pos, piece);
    pos += piece;
    ++count;
  } while (pos < body.size());
  return count;
}

}  // namespace ua
