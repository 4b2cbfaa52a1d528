/*
 * Plays a small OPC UA server over plain sockets, one client at a time, and misbehaves in the way
 * fault_ selects, for most faults once the client sends a Publish request. Run accepts a
 * connection, Serve cuts its byte stream into chunks, and Answer replies to the service requests.
 * silent_ and seq_ are reset for each connection, while publishes_ counts on across them.
 */
#include "tests/opcua/scripted_server.h"

#include "tests/opcua/opcua_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace opcuatest {

using namespace ua;

namespace {

constexpr uint32_t kChannel = 7, kToken = 1, kSubscription = 5;

template <class Req>
Req Decode(std::string_view body) {
  return DecodeAs<Req>(body);
}

// Echoing the request handle lets the client match the answer to its request.
ResponseHeader HeaderFor(const RequestHeader& h) {
  ResponseHeader r;
  r.timestamp = Now();
  r.requestHandle = h.requestHandle;
  return r;
}

// Builds a Publish answer with a single notification: client handle 0, value 1.5.
std::string DataChange(uint32_t sequence) {
  DataChangeNotification dc;
  dc.monitoredItems.push_back(MonitoredItemNotification{0, DataValue::Of(Variant::Double(1.5))});
  PublishResponse p;
  p.responseHeader.timestamp = Now();
  p.subscriptionId = kSubscription;
  p.notificationMessage.sequenceNumber = sequence;
  p.notificationMessage.publishTime = Now();
  p.notificationMessage.notificationData.push_back(MakeExtensionObject(id::DataChangeNotification, dc));
  return EncodeMessage(msg::PublishResponse, p);
}

}  // namespace

// The socket listens before the thread starts, so a client may connect as soon as the constructor
// returns; the kernel queues it until accept.
ScriptedServer::ScriptedServer(Fault fault) : fault_(fault) {
  listenFd_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Run(); });
}

// The thread polls for 50 ms at a time and then looks at stop_, so the join is short. The
// listening socket is closed only after the join because Run still uses it.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

void ScriptedServer::Run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    silent_ = false;
    seq_ = 1;
    Serve(fd);
    ::close(fd);
  }
}

void ScriptedServer::Send(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the client into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ScriptedServer::SendMessage(int fd, uint32_t requestId, const std::string& body) {
  std::string out;
  BuildChunks(out, "MSG", kChannel, kToken, requestId, body, 65535, seq_);
  Send(fd, out);
}

void ScriptedServer::Serve(int fd) {
  std::string in;
  char buf[65536];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Counts connections that ended from the client's side or failed in recv, not those left
      // because of stop_.
      ++closed_;
      return;
    }
    in.append(buf, static_cast<size_t>(n));
    while (in.size() >= kHeaderSize) {
      const MessageHeader h = ParseHeader(in.data());
      // TCP keeps no message borders. If a 100-byte chunk arrives as 60 and then 40 bytes, the
      // first round stops here and the second one handles it; several chunks in one read are
      // handled in turn.
      if (in.size() < h.size) break;
      const std::string chunk = in.substr(0, h.size);
      in.erase(0, h.size);
      if (h.Is("HEL")) {
        // Both buffer sizes are 65535, the chunk size used for sending too; the two zeros at the
        // end mean no limit on message size or chunk count.
        Send(fd, FrameSimple("ACK", AcknowledgeMessage{0, 65535, 65535, 0, 0}));
      } else if (h.Is("OPN")) {
        SecureChunk sc = ParseSecureChunk(chunk);
        Decoder d(sc.body);
        // The body starts with the type id of the request, which has to be read past before the
        // request itself can be decoded.
        d.NodeIdV();
        OpenSecureChannelRequest req;
        Reader r{d};
        r(req);
        OpenSecureChannelResponse resp;
        resp.responseHeader = HeaderFor(req.requestHeader);
        resp.securityToken = ChannelSecurityToken{kChannel, kToken, Now(), 600000};
        std::string out;
        // Token 0 is passed because the header of an OPN chunk carries no token id; MSG chunks use
        // kToken.
        BuildChunks(out, "OPN", kChannel, 0, sc.requestId, EncodeMessage(msg::OpenSecureChannelResponse, resp), 65535,
                    seq_);
        Send(fd, out);
      } else if (h.Is("MSG")) {
        SecureChunk sc = ParseSecureChunk(chunk);
        Decoder d(sc.body);
        // Reading the type id moves the decoder on, so Answer starts at the request header.
        const NodeId type = d.NodeIdV();
        Answer(fd, sc.requestId, type.num, d);
      }
    }
  }
}

void ScriptedServer::Answer(int fd, uint32_t requestId, uint32_t typeId, Decoder& d) {
  // The connection stays open and is still read, so the client sees missing answers and not a
  // dropped connection.
  if (silent_) return;
  const std::string_view rest(reinterpret_cast<const char*>(d.Current()), d.Remaining());
  switch (typeId) {
    case msg::GetEndpointsRequest: {
      auto req = Decode<GetEndpointsRequest>(rest);
      GetEndpointsResponse resp;
      resp.responseHeader = HeaderFor(req.requestHeader);
      EndpointDescription e;
      e.endpointUrl = Url();
      // Mode 1 is None, and token type 0 below is anonymous, so a client needs neither a
      // certificate nor a login.
      e.securityMode = 1;
      e.securityPolicyUri = kSecurityPolicyNone;
      e.userIdentityTokens.push_back(UserTokenPolicy{"anon", 0, "", "", ""});
      e.transportProfileUri = kTransportProfileBinary;
      resp.endpoints.push_back(e);
      return SendMessage(fd, requestId, EncodeMessage(msg::GetEndpointsResponse, resp));
    }
    case msg::CreateSessionRequest: {
      auto req = Decode<CreateSessionRequest>(rest);
      CreateSessionResponse resp;
      resp.responseHeader = HeaderFor(req.requestHeader);
      resp.sessionId = NodeId(1, 1);
      resp.authenticationToken = NodeId(0, 4242);
      resp.revisedSessionTimeout = 60000;
      resp.serverNonce = std::string(32, 'n');
      return SendMessage(fd, requestId, EncodeMessage(msg::CreateSessionResponse, resp));
    }
    case msg::ActivateSessionRequest: {
      auto req = Decode<ActivateSessionRequest>(rest);
      ActivateSessionResponse resp;
      resp.responseHeader = HeaderFor(req.requestHeader);
      SendMessage(fd, requestId, EncodeMessage(msg::ActivateSessionResponse, resp));
      // Set only after the answer has gone out: the client gets its session, then nothing more on
      // this connection.
      silent_ = fault_ == Fault::SilentAfterSession;
      return;
    }
    case msg::ReadRequest: {
      auto req = Decode<ReadRequest>(rest);
      ReadResponse resp;
      resp.responseHeader = HeaderFor(req.requestHeader);
      // The DataType attribute reads as Double, in line with the 1.5 that DataChange sends; any
      // other attribute reads as 0.
      for (const auto& n : req.nodesToRead)
        resp.results.push_back(n.attributeId == attr::DataType ? DataValue::Of(Variant::NodeIdV(NodeId(0, id::Double)))
                                                               : DataValue::Of(Variant::UInt32(0)));
      return SendMessage(fd, requestId, EncodeMessage(msg::ReadResponse, resp));
    }
    case msg::CreateSubscriptionRequest: {
      auto req = Decode<CreateSubscriptionRequest>(rest);
      CreateSubscriptionResponse resp;
      resp.responseHeader = HeaderFor(req.requestHeader);
      resp.subscriptionId = kSubscription;
      // Short times let a client notice silence soon: a keep-alive is due after 1 x 50 ms and the
      // lifetime is 3 x 50 = 150 ms.
      resp.revisedPublishingInterval = 50;
      resp.revisedLifetimeCount = 3;
      resp.revisedMaxKeepAliveCount = 1;
      return SendMessage(fd, requestId, EncodeMessage(msg::CreateSubscriptionResponse, resp));
    }
    case msg::CreateMonitoredItemsRequest: {
      auto req = Decode<CreateMonitoredItemsRequest>(rest);
      CreateMonitoredItemsResponse resp;
      resp.responseHeader = HeaderFor(req.requestHeader);
      for (size_t k = 0; k < req.itemsToCreate.size(); ++k) {
        MonitoredItemCreateResult r;
        r.monitoredItemId = static_cast<uint32_t>(k + 1);
        resp.results.push_back(r);
      }
      return SendMessage(fd, requestId, EncodeMessage(msg::CreateMonitoredItemsResponse, resp));
    }
    case msg::PublishRequest: {
      const int n = ++publishes_;
      switch (fault_) {
        // Only Publish goes unanswered here; other services still get their replies, unlike with
        // silent_.
        case Fault::SilentAfterSubscription:
          return;
        case Fault::TruncatedPublish: {
          // The cut comes before framing, so the chunk header is correct for the half body and the
          // fault shows only when the client decodes the message.
          const std::string whole = DataChange(static_cast<uint32_t>(n));
          return SendMessage(fd, requestId, whole.substr(0, whole.size() / 2));
        }
        case Fault::HugeChunkSize: {
          std::string out;
          // The header announces 4294967040 bytes but 64 follow, so a client that believes it
          // would reserve or await almost 4 GiB.
          WriteHeader(out, "MSG", 'F', 0xFFFFFF00u);
          out += std::string(64, '\0');
          return Send(fd, out);
        }
        case Fault::HugeArray: {
          // Encoded by hand, field by field, because the count has to disagree with the content:
          // 2147483647 notifications are announced and the body ends there.
          std::string body;
          Encoder e(body);
          e.NodeIdV(NodeId(0, msg::PublishResponse));
          Writer w{e};
          ResponseHeader h;
          w(h);
          e.UInt32(kSubscription);
          e.Int32(0);           // available sequence numbers
          e.Boolean(false);     // more notifications
          e.UInt32(1);          // sequence number
          e.Int64(Now());       // publish time
          e.Int32(0x7FFFFFFF);  // notifications, none of them there
          return SendMessage(fd, requestId, body);
        }
        case Fault::Garbage:
          return Send(fd, std::string(64, '\xAB'));
        case Fault::ErrorMessage:
          // The reason text holds line breaks and a control byte, which a client that logs or
          // shows it has to cope with.
          return Send(fd, FrameSimple("ERR", ErrorMessage{status::BadTcpInternalError, "broken\nline\r\x01"}));
        default:
          // Each Publish is answered at once, with the running count as sequence number: 1, 2, 3
          // and so on.
          return SendMessage(fd, requestId, DataChange(static_cast<uint32_t>(n)));
      }
    }
    case msg::CloseSessionRequest: {
      auto req = Decode<CloseSessionRequest>(rest);
      CloseSessionResponse resp;
      resp.responseHeader = HeaderFor(req.requestHeader);
      return SendMessage(fd, requestId, EncodeMessage(msg::CloseSessionResponse, resp));
    }
    default: {
      // Writes, deletions and the rest: a plain answer of one Good result.
      RequestHeader h;
      // Only the request header is decoded, as it is all the answer needs; the rest of the request
      // is left unread.
      Decoder dd(rest);
      Reader r{dd};
      r(h);
      StatusResultsResponse resp;
      resp.responseHeader = HeaderFor(h);
      resp.results.push_back(status::Good);
      // In the standard's numbering these answers come three after their requests: Write is 673
      // and its response 676.
      return SendMessage(fd, requestId, EncodeMessage(typeId + 3, resp));
    }
  }
}

}  // namespace opcuatest
