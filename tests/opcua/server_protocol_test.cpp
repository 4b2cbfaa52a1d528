// UA-TCP, the secure channel, log-in and the bounds of the server, driven by a raw client.
#include <cmath>
#include <limits>
#include <set>

#include "tests/opcua/server_fixture.h"

using namespace ua;
using namespace opcuatest;

namespace {

// Builds just the message header, marked as a final chunk ('F'), with whatever size the caller
// claims. The size counts the 8 header bytes too, so "MSG" with 16 fits a header plus 8 body
// bytes, while 100000 announces bytes that never follow.
std::string ChunkHeaderOnly(const char* type, uint32_t size) {
  std::string s;
  WriteHeader(s, type, 'F', size);
  return s;
}

// The type id and service result of the answer to a request of `type` under `token`: the
// request's header, then zero bytes, which every request reads as empty lists and zeros.
struct Answer {
  // Both fields stay 0 when the reply is not a "MSG". A result of 0 also reads as Good, so a test
  // that expects Good has to check the type as well.
  uint32_t type = 0;
  StatusCode result = 0;
};
Answer Ask(UaTestClient& c, uint32_t type, const NodeId& token) {
  RequestHeader h;
  h.authenticationToken = token;
  h.requestHandle = 4711;
  // Frame takes the next sequence number of the connection, so the frame is sent as soon as it is
  // built.
  c.SendRaw(c.Frame(type, EncodeAs(h) + std::string(256, '\0')));
  Received r = c.Receive();
  Answer a;
  // An ERR message has no response header to decode; the caller sees type 0, which matches neither
  // the expected response nor ServiceFault.
  if (r.type != "MSG") return a;
  Decoder d(r.body);
  // The type id comes first in the body and the response header follows, so they are decoded in
  // that order. A ServiceFault starts the same way, which lets one path read both; the rest of the
  // body is ignored.
  a.type = d.NodeIdV().num;
  ResponseHeader rh;
  Reader rd{d};
  rd(rh);
  // The echoed handle shows that this is the answer to the request just sent and not one left over
  // from an earlier call.
  EXPECT_EQ(rh.requestHandle, 4711u);
  a.result = rh.serviceResult;
  return a;
}

}  // namespace

// Takes variable 2 through its states: no value yet, a good value with filled-in and then with
// given timestamps, and a bad quality over the last value. Each push is followed by a read on the
// same session.
TEST_F(ServerTest, SessionReadsStatusAndPushedValuesWithCurrentTimestamps) {
  Build(3);
  Start();
  UaTestClient c;
  Connect(c);

  EXPECT_EQ(ReadOne(c, NodeId(0, id::ServerStatus_State)).value.ints, std::vector<int64_t>{0});
  // The node exists from Build on, but nothing has been pushed to it, so the read gives a status
  // instead of a made-up 0.
  DataValue before = ReadOne(c, NodeId(1, 2));
  EXPECT_EQ(before.status, status::BadWaitingForInitialData);

  // Timestamps given as 0 become the current time; given ones are kept.
  const DateTime t0 = Now();
  // t0 is taken before the push, so a timestamp filled in by the server lies between t0 and the
  // Now() of the check below.
  ASSERT_TRUE(server.SetValue(10, 2, 0, 12.5, 0, 0, 0));
  DataValue v = ReadOne(c, NodeId(1, 2));
  EXPECT_EQ(v.value.reals, std::vector<double>{12.5});
  EXPECT_FALSE(v.hasStatus);
  EXPECT_GE(v.sourceTimestamp, t0);
  EXPECT_GE(v.serverTimestamp, t0);
  EXPECT_LE(v.serverTimestamp, Now());
  // A moment in 2020, far from the present, so a given timestamp that was replaced by the current
  // time would show.
  const DateTime fixed = FromUnixMs(1600000000000);
  ASSERT_TRUE(server.SetValue(10, 2, 0, 13, 0, fixed, fixed));
  EXPECT_EQ(ReadOne(c, NodeId(1, 2)).sourceTimestamp, fixed);

  // A bad quality keeps the value and carries the status.
  ASSERT_TRUE(server.SetQuality(2, 0x80000000u, 0, 0));
  DataValue q = ReadOne(c, NodeId(1, 2));
  EXPECT_EQ(q.status, 0x80000000u);
  EXPECT_EQ(q.value.reals, std::vector<double>{13});

  // Pushes to indexes that hold no variable are refused.
  EXPECT_FALSE(server.SetValue(10, 0, 0, 1, 0, 0, 0));
  // Index 99 lies beyond the three variables. The call after it names index 1, which exists, and
  // is refused for its first argument, 3.
  EXPECT_FALSE(server.SetValue(10, 99, 0, 1, 0, 0, 0));
  EXPECT_FALSE(server.SetValue(3, 1, 0, 1, 0, 0, 0));

  // Services beyond the set answer BadServiceUnsupported.
  ReadRequest other;
  StatusCode fault = 0;
  // The body is that of a read request; the type id 712 alone has to lead to the refusal, before
  // the body matters.
  c.SendRaw(c.Frame(712 /* Call */, c.Encode(other)));
  ReadResponse ignored;
  EXPECT_FALSE(c.ReadResponse(ignored, &fault));
  EXPECT_EQ(fault, status::BadServiceUnsupported);
}

// Runs a server of its own for each log-in mode, with its own key directory, and asks for the
// endpoints over a channel without a session.
TEST_F(ServerTest, EndpointsOfferTheLoginModeOnly) {
  struct Case {
    bool anonymous;
    std::vector<std::string> policies;
  };
  for (const Case& k : {Case{true, {"anonymous"}}, Case{false, {"username_basic256sha256", "username"}}}) {
    ua::Server s;
    testutil::TempDir dir;
    ASSERT_TRUE(s.CreateTables(3, 3));
    AuthConfig auth;
    auth.anonymous = k.anonymous;
    // Run blocks until the server stops, so it gets a thread. Port 0 lets the system pick a free
    // port, which is why the test waits for BoundPort to become non-zero before it connects.
    std::thread th([&] { s.Run(0, auth, nullptr, dir.path()); });
    ASSERT_TRUE(testutil::WaitFor([&] { return s.Running() && s.BoundPort(); }));
    UaTestClient c;
    ASSERT_TRUE(c.Connect(s.BoundPort()));
    ASSERT_TRUE(c.Hello());
    ASSERT_TRUE(c.Open());
    GetEndpointsRequest req;
    req.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(s.BoundPort());
    GetEndpointsResponse resp;
    ASSERT_TRUE(c.Call(msg::GetEndpointsRequest, req, resp));
    ASSERT_EQ(resp.endpoints.size(), 1u);
    const auto& e = resp.endpoints[0];
    EXPECT_EQ(e.endpointUrl, req.endpointUrl);
    EXPECT_EQ(e.securityPolicyUri, kSecurityPolicyNone);
    // The certificate is offered although the channel policy is None: a client needs its public
    // key to encrypt the password.
    EXPECT_FALSE(e.serverCertificate.empty());
    std::vector<std::string> got;
    for (const auto& t : e.userIdentityTokens) got.push_back(t.policyId);
    // The lists are compared in order, so the encrypting policy has to come before the plain one.
    EXPECT_EQ(got, k.policies);
    // Stop makes Run return; without it the join would wait forever.
    s.Stop();
    th.join();
    // The key pair stays for the next start, readable by its owner only.
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() + "/" + ServerKeys::kKeyFile).c_str(), &st), 0);
    // The mask drops the file type bits, so just the permissions are compared: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ServerTest, UserLoginAcceptsOnlyTheConfiguredCredentials) {
  Build(2);
  AuthConfig auth;
  auth.anonymous = false;
  auth.userName = "operator";
  auth.password = "s3cret";
  Start(auth);
  struct Case {
    const char* what;
    std::string user, password;
    bool encrypt;
    StatusCode expected;
  };
  // "s3cre" is a prefix of the right password and "Operator" differs in case alone, so a
  // comparison that stops early or ignores case would fail here.
  const Case cases[] = {
      {"encrypted, right", "operator", "s3cret", true, status::Good},
      {"plain, right", "operator", "s3cret", false, status::Good},
      {"wrong password", "operator", "s3cre", true, status::BadUserAccessDenied},
      {"wrong user", "Operator", "s3cret", false, status::BadUserAccessDenied},
      {"empty password", "operator", "", false, status::BadUserAccessDenied},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection for each case keeps the failed log-ins from adding up on one channel, which
    // is closed after the third.
    UaTestClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Hello());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.CreateSession());
    EXPECT_EQ(c.ActivateUser(k.user, k.password, k.encrypt), k.expected);
    if (k.expected == status::Good) {
      EXPECT_EQ(ReadOne(c, NodeId(0, id::ServerStatus_State)).value.ints, std::vector<int64_t>{0});
    } else {
      // Nothing is served before a log-in.
      EXPECT_EQ(ReadOne(c, NodeId(0, id::ServerStatus_State)).status, status::BadSessionNotActivated);
    }
  }
  // Anonymous tokens are refused in this mode.
  UaTestClient anon;
  ASSERT_TRUE(anon.Connect(port));
  ASSERT_TRUE(anon.Hello());
  ASSERT_TRUE(anon.Open());
  ASSERT_TRUE(anon.CreateSession());
  // This is a different code from that for wrong credentials: the kind of token is refused, not
  // its content.
  EXPECT_EQ(anon.ActivateAnonymous(), status::BadIdentityTokenRejected);
}

TEST_F(ServerTest, EncryptedPasswordMustCarryTheSessionNonce) {
  Build(1);
  AuthConfig auth;
  auth.anonymous = false;
  auth.userName = "u";
  auth.password = "p";
  Start(auth);
  UaTestClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Hello());
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.CreateSession());
  // The password is encrypted together with the client's copy of the server nonce. User and
  // password are right, so the nonce that differs from the session's is the one reason left for
  // the refusal.
  c.serverNonce = std::string(32, 'x');  // a replayed or forged block
  EXPECT_EQ(c.ActivateUser("u", "p", true), status::BadIdentityTokenInvalid);
}

TEST_F(ServerTest, RepeatedFailedLoginsCloseTheChannel) {
  Build(1);
  AuthConfig auth;
  auth.anonymous = false;
  auth.userName = "u";
  auth.password = "right";
  Start(auth);
  // All three attempts go over this one connection, since the failures are counted there.
  UaTestClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Hello());
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.CreateSession());
  EXPECT_EQ(c.ActivateUser("u", "wrong1", false), status::BadUserAccessDenied);
  EXPECT_EQ(c.ActivateUser("u", "wrong2", false), status::BadUserAccessDenied);
  // The third failure is answered, then the channel ends.
  EXPECT_EQ(c.ActivateUser("u", "wrong3", false), status::BadUserAccessDenied);
  // The order matters to the client: first the ordinary answer to the third attempt, then an ERR
  // message, then the end of the TCP connection.
  Received r = c.Receive(5000);
  EXPECT_EQ(r.type, "ERR");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(ServerTest, AnonymousServerRefusesUserTokens) {
  Build(1);
  Start();
  UaTestClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Hello());
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.CreateSession());
  // The counterpart of the anonymous token sent to a server with user log-in: a token kind that
  // the endpoint does not offer is rejected.
  EXPECT_EQ(c.ActivateUser("u", "p", false), status::BadIdentityTokenRejected);
}

// The dispatcher asks each service of the table for the session it needs: none for
// discovery and for creating one, an activated one of this channel for everything after
// activation, and closing takes one not activated yet.
TEST_F(ServerTest, EveryServiceAsksForTheSessionItNeeds) {
  Build(1);
  Start();
  // Activation is in this set because it needs no activated session, yet its token must name an
  // existing one. That is why the loop treats it apart when the token is unknown.
  const std::set<uint32_t> sessionless = {msg::GetEndpointsRequest, msg::FindServersRequest,
                                          msg::CreateSessionRequest, msg::ActivateSessionRequest};
  // `active` lends its token as that of another channel's session; `fresh` sends all the requests
  // and owns a session that is never activated.
  UaTestClient active, fresh;
  Connect(active);
  ASSERT_TRUE(fresh.Connect(port));
  ASSERT_TRUE(fresh.Hello());
  ASSERT_TRUE(fresh.Open());
  ASSERT_TRUE(fresh.CreateSession());  // not activated
  const std::vector<ServiceRow>& rows = Server::Services();
  // The number is fixed on purpose: a service added to the table or taken out of it has to be
  // matched here.
  ASSERT_EQ(rows.size(), 20u);
  for (const ServiceRow& row : rows) {
    SCOPED_TRACE(row.requestType);
    EXPECT_EQ(row.responseType, row.requestType + 3);  // every response's id is its request's plus 3
    // No session: served unless the service needs one (activation too looks its session up).
    const Answer unknown = Ask(fresh, row.requestType, NodeId::Opaque(0, "no such session"));
    // CreateSession succeeds with its zero-filled body too, so the loop leaves one more session on
    // this channel. That does not disturb the checks, which name their session by token.
    if (sessionless.contains(row.requestType) && row.requestType != msg::ActivateSessionRequest) {
      EXPECT_EQ(unknown.type, row.responseType);
      EXPECT_EQ(unknown.result, status::Good);
    } else {
      EXPECT_EQ(unknown.type, msg::ServiceFault);
      EXPECT_EQ(unknown.result, status::BadSessionIdInvalid);
    }
    // The services below need a session, so their token is checked further: which channel the
    // session belongs to, then whether it is activated.
    if (sessionless.contains(row.requestType)) continue;
    // Another channel's session.
    EXPECT_EQ(Ask(fresh, row.requestType, active.authToken).result, status::BadSecureChannelIdInvalid);
    // This channel's session before its activation.
    if (row.requestType != msg::CloseSessionRequest) {
      EXPECT_EQ(Ask(fresh, row.requestType, fresh.authToken).result, status::BadSessionNotActivated);
    }
  }
  const Answer closed = Ask(fresh, msg::CloseSessionRequest, fresh.authToken);
  EXPECT_EQ(closed.type, msg::CloseSessionResponse);
  EXPECT_EQ(closed.result, status::Good);
}

TEST_F(ServerTest, TransportViolationsEndTheConnection) {
  Build(1);
  // Set before Start, and well below the 100000 bytes that one of the cases announces.
  server.Limits().receiveBufferSize = 8192;
  Start();
  struct Case {
    const char* what;
    // Commits the violation on a connection that has done nothing yet. It returns void, as
    // ASSERT_TRUE inside it requires; a failed assertion leaves just this function, and the loop
    // goes on to its own checks.
    std::function<void(UaTestClient&)> act;
    StatusCode expected;
  };
  // The first two cases announce 16 bytes and send 16, so nothing but the type is wrong. The
  // truncated hello announces 14 and sends 14: its 6 body bytes hold the 4-byte version and half
  // of the next number, so decoding runs out of data.
  const Case cases[] = {
      {"message before hello", [](UaTestClient& c) { c.SendRaw(ChunkHeaderOnly("MSG", 16) + std::string(8, '\0')); },
       status::BadTcpMessageTypeInvalid},
      {"unknown message type", [](UaTestClient& c) { c.SendRaw(ChunkHeaderOnly("XYZ", 16) + std::string(8, '\0')); },
       status::BadTcpMessageTypeInvalid},
      {"chunk larger than the buffer",
       [](UaTestClient& c) {
         ASSERT_TRUE(c.Hello());
         // No body follows the header, so the server has to refuse on the announced size instead
         // of waiting for 100000 bytes.
         c.SendRaw(ChunkHeaderOnly("MSG", 100000));
       },
       status::BadTcpMessageTooLarge},
      {"tiny buffers in hello",
       [](UaTestClient& c) {
         // Both buffer sizes are 1024, below the 8192 bytes that UA-TCP asks of each side.
         HelloMessage h{0, 1024, 1024, 0, 0, "opc.tcp://x"};
         c.SendRaw(FrameSimple("HEL", h));
       },
       status::BadTcpNotEnoughResources},
      {"truncated hello", [](UaTestClient& c) { c.SendRaw(ChunkHeaderOnly("HEL", 14) + std::string("\x01\0\0\0\0\0", 6)); },
       status::BadDecodingError},
      {"message without a channel",
       [](UaTestClient& c) {
         ASSERT_TRUE(c.Hello());
         // "xx" is no valid request. In this and the next cases the channel, token and sequence
         // checks must come before the body is decoded, or the error would be a decoding error.
         c.SendRaw(c.Frame(msg::ReadRequest, "xx"));
       },
       status::BadTcpSecureChannelUnknown},
      {"wrong security token",
       [](UaTestClient& c) {
         ASSERT_TRUE(c.Hello());
         ASSERT_TRUE(c.Open());
         // The channel id stays right, so the token is the one wrong field; the next case does the
         // reverse.
         c.tokenId += 7;
         c.SendRaw(c.Frame(msg::ReadRequest, "xx"));
       },
       status::BadSecureChannelTokenUnknown},
      {"other channel id",
       [](UaTestClient& c) {
         ASSERT_TRUE(c.Hello());
         ASSERT_TRUE(c.Open());
         c.channelId += 1;
         c.SendRaw(c.Frame(msg::ReadRequest, "xx"));
       },
       status::BadSecureChannelIdInvalid},
      {"sequence number skipped",
       [](UaTestClient& c) {
         ASSERT_TRUE(c.Hello());
         ASSERT_TRUE(c.Open());
         c.Frame(msg::ReadRequest, "xx");  // built, never sent: the next one skips a number
         c.SendRaw(c.Frame(msg::ReadRequest, "xx"));
       },
       status::BadSequenceNumberInvalid},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    UaTestClient c;
    ASSERT_TRUE(c.Connect(port));
    k.act(c);
    // A violation of the transport gets an ERR message and the end of the connection, unlike a bad
    // request on a good channel, which gets a service fault.
    Received r = c.Receive(5000);
    EXPECT_EQ(r.type, "ERR");
    EXPECT_EQ(r.error, k.expected) << std::hex << r.error;
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST_F(ServerTest, OversizedAndMalformedRequestsGetFaultsOnALiveChannel) {
  Build(3000);
  // The two limits are chosen so that one case breaks the size limit first and another the chunk
  // limit alone.
  server.Limits().maxMessageSize = 200000;
  server.Limits().maxChunkCount = 40;
  Start();
  UaTestClient c;
  Connect(c);
  // Frames are built when sent: each takes the next sequence number.
  struct Case {
    const char* what;
    std::function<std::string()> frames;
    StatusCode expected;
  };
  ReadRequest big;
  // 20000 elements of 18 bytes make 360000 bytes. In chunks of 8192 the limit of 200000 is passed
  // at about the 25th chunk, before the 40 allowed chunks are used up.
  for (int i = 0; i < 20000; ++i) big.nodesToRead.push_back(ReadValueId{NodeId(1, 1), attr::Value, "", {}});
  const std::string bigBody = c.Encode(big);
  ReadRequest many;
  // 400 elements of 18 bytes are 7200 bytes, far below the message limit, but chunks of 120 bytes
  // need at least 60 of them where 40 are allowed.
  for (int i = 0; i < 400; ++i) many.nodesToRead.push_back(ReadValueId{NodeId(1, 1), attr::Value, "", {}});
  const std::string manyBody = c.Encode(many);
  ReadRequest ok;
  ok.nodesToRead.push_back(ReadValueId{NodeId(1, 1), attr::Value, "", {}});
  std::string badArray = c.Encode(ok);
  // The nodesToRead length sits in front of its one 18-byte element.
  badArray.replace(badArray.size() - 18 - 4, 4, std::string("\xff\xff\xff\x7f", 4));
  const Case cases[] = {
      {"larger than the message limit", [&] { return c.Frame(msg::ReadRequest, bigBody, 8192); },
       status::BadRequestTooLarge},
      {"more chunks than allowed", [&] { return c.Frame(msg::ReadRequest, manyBody, 120); },
       status::BadRequestTooLarge},
      {"body cut short", [&] { return c.Frame(msg::ReadRequest, c.Encode(ok).substr(0, 30)); },
       status::BadDecodingError},
      {"array longer than the message", [&] { return c.Frame(msg::ReadRequest, badArray); },
       status::BadEncodingLimitsExceeded},
      {"unknown type id", [&] { return c.Frame(99999, c.Encode(ok)); }, status::BadServiceUnsupported},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c.SendRaw(k.frames());
    ReadResponse resp;
    StatusCode fault = 0;
    EXPECT_FALSE(c.ReadResponse(resp, &fault));
    EXPECT_EQ(fault, k.expected) << std::hex << fault;
    // The channel goes on.
    EXPECT_EQ(ReadOne(c, NodeId(0, id::ServerStatus_State)).value.ints, std::vector<int64_t>{0});
  }
}

TEST_F(ServerTest, ResponsesRespectTheClientsLimits) {
  Build(3000);
  Start();
  UaTestClient c;
  ASSERT_TRUE(c.Connect(port));
  // The client announces buffers of 8192 bytes, messages of at most 20000 bytes and, with 0, no
  // limit on the number of chunks.
  ASSERT_TRUE(c.Hello(8192, 20000, 0));
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.CreateSession());
  ASSERT_EQ(c.ActivateAnonymous(), status::Good);
  ReadRequest req;
  // The 2001 names with four digits alone take at least 15 bytes each in the answer, about 30000
  // in all, so the response cannot fit in 20000 bytes.
  for (int i = 1; i <= 3000; ++i) req.nodesToRead.push_back(ReadValueId{NodeId(1, i), attr::BrowseName, "", {}});
  ReadResponse resp;
  StatusCode fault = 0;
  EXPECT_FALSE(c.Call(msg::ReadRequest, req, resp, &fault));
  EXPECT_EQ(fault, status::BadResponseTooLarge);
  // Small answers still come, in chunks of at most 8192 bytes.
  req.nodesToRead.resize(500);
  EXPECT_TRUE(c.Call(msg::ReadRequest, req, resp));
  EXPECT_EQ(resp.results.size(), 500u);
}

TEST_F(ServerTest, IdleConnectionsAndSessionlessChannelsAreClosed) {
  Build(1);
  // The three time-outs cover the stages of a connection in turn: no hello, a channel without a
  // session, and a session that is not activated. Each client below stops at one of them.
  server.Limits().helloTimeoutMs = 300;
  server.Limits().sessionlessChannelTimeoutMs = 300;
  server.Limits().sessionActivationTimeoutMs = 300;
  Start();
  UaTestClient silent;
  ASSERT_TRUE(silent.Connect(port));
  // The 10 seconds are an upper bound for slow machines; the server should act after about 300 ms.
  EXPECT_TRUE(silent.PeerClosed(10000));

  UaTestClient noSession;
  ASSERT_TRUE(noSession.Connect(port));
  ASSERT_TRUE(noSession.Hello());
  ASSERT_TRUE(noSession.Open());
  Received r = noSession.Receive(10000);
  // Once a channel is open, the client is told with an ERR message before the connection ends.
  EXPECT_EQ(r.type, "ERR");
  EXPECT_TRUE(noSession.PeerClosed());

  // A session never activated goes, and with it the channel's reason to stay.
  UaTestClient neverActivated;
  ASSERT_TRUE(neverActivated.Connect(port));
  ASSERT_TRUE(neverActivated.Hello());
  ASSERT_TRUE(neverActivated.Open());
  ASSERT_TRUE(neverActivated.CreateSession());
  EXPECT_TRUE(neverActivated.PeerClosed(10000));

  // A channel with a session stays.
  UaTestClient withSession;
  Connect(withSession);
  // Twice the 300 ms limits, so a timer that was not called off by the activation would have fired
  // by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(ReadOne(withSession, NodeId(0, id::ServerStatus_State)).value.ints, std::vector<int64_t>{0});
}

TEST_F(ServerTest, SessionsAndSubscriptionsAreBounded) {
  Build(10);
  // Small bounds, set before Start, so that each can be passed with a few requests. The lowered
  // minimum lets a session time-out of 200 ms be granted as asked.
  server.Limits().maxSessions = 2;
  server.Limits().maxSubscriptionsPerSession = 2;
  server.Limits().maxMonitoredItemsPerSubscription = 5;
  server.Limits().maxPublishRequestsPerSession = 2;
  server.Limits().minSessionTimeoutMs = 200;
  Start();
  UaTestClient a, b, c;
  Connect(a);
  // Set before Connect, which creates the session with it. `a` keeps its default, since its
  // session has to last through the test.
  b.sessionTimeoutMs = 200;
  Connect(b);
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Hello());
  ASSERT_TRUE(c.Open());
  CreateSessionRequest csr;
  csr.requestedSessionTimeout = 200;
  CreateSessionResponse csp;
  StatusCode fault = 0;
  // `a` and `b` hold both places, so the third client gets its channel but no session.
  EXPECT_FALSE(c.Call(msg::CreateSessionRequest, csr, csp, &fault));
  EXPECT_EQ(fault, status::BadTooManySessions);

  CreateSubscriptionRequest sr;
  sr.requestedPublishingInterval = 1000;
  CreateSubscriptionResponse sp;
  ASSERT_TRUE(a.Call(msg::CreateSubscriptionRequest, sr, sp));
  // Kept now, because the next call overwrites sp with the second subscription.
  const uint32_t subId = sp.subscriptionId;
  ASSERT_TRUE(a.Call(msg::CreateSubscriptionRequest, sr, sp));
  EXPECT_FALSE(a.Call(msg::CreateSubscriptionRequest, sr, sp, &fault));
  EXPECT_EQ(fault, status::BadTooManySubscriptions);

  CreateMonitoredItemsRequest mr;
  mr.subscriptionId = subId;
  for (int i = 1; i <= 7; ++i) {
    MonitoredItemCreateRequest item;
    item.itemToMonitor.nodeId = NodeId(1, i);
    item.requestedParameters.clientHandle = i;
    mr.itemsToCreate.push_back(item);
  }
  CreateMonitoredItemsResponse mp;
  // The call as a whole succeeds; the bound shows in the results of the single items: five are
  // created, the sixth and seventh are refused.
  ASSERT_TRUE(a.Call(msg::CreateMonitoredItemsRequest, mr, mp));
  ASSERT_EQ(mp.results.size(), 7u);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(mp.results[i].statusCode, i < 5 ? status::Good : status::BadTooManyMonitoredItems) << i;

  // Publish requests beyond the bound are refused at once (the first ones take the
  // subscriptions' first messages and keep-alives in time).
  std::vector<std::string> frames;
  // All eight frames are built before the first is sent, so they reach the server close together
  // while two may wait.
  for (int k = 0; k < 8; ++k) {
    PublishRequest pr;
    frames.push_back(a.Frame(msg::PublishRequest, a.Encode(pr)));
  }
  for (auto& f : frames) a.SendRaw(f);
  int refused = 0;
  for (int k = 0; k < 8; ++k) {
    PublishResponse pp;
    StatusCode f2 = 0;
    if (!a.ReadResponse(pp, &f2, 5000) && f2 == status::BadTooManyPublishRequests) ++refused;
  }
  // How many are refused depends on when the subscriptions answer waiting requests, so the test
  // asks for one at least.
  EXPECT_GE(refused, 1);

  // A session that hears nothing for its time-out is gone.
  b.Close();
  UaTestClient d;
  // Closing b's connection does not end its session; the place becomes free when the 200 ms run
  // out. Each attempt uses a new connection, and the first one that gets a session ends the wait.
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        UaTestClient probe;
        if (!probe.Connect(port) || !probe.Hello() || !probe.Open()) return false;
        CreateSessionResponse r;
        return probe.Call(msg::CreateSessionRequest, csr, r);
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)));
}

TEST_F(ServerTest, SecurityTokenRenewalKeepsTheChannel) {
  Build(1);
  Start();
  UaTestClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Hello());
  // Asks for a token lifetime of 1000 ms, short enough to renew and to run out within the test.
  ASSERT_TRUE(c.Open(1000));
  ASSERT_TRUE(c.CreateSession());
  ASSERT_EQ(c.ActivateAnonymous(), status::Good);
  const uint32_t oldToken = c.tokenId;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The 1 asks for a renewal instead of a new channel. The wait of 600 ms before it stays within
  // the lifetime, and the session goes on without another activation.
  ASSERT_TRUE(c.Open(1000, 1));  // renew
  EXPECT_NE(c.tokenId, oldToken);
  const uint32_t newToken = c.tokenId;
  // The old token is still good until the new one is used.
  c.tokenId = oldToken;
  EXPECT_EQ(ReadOne(c, NodeId(0, id::ServerStatus_State)).value.ints, std::vector<int64_t>{0});
  // This first use of the new token retires the old one, so the order old, new, old is what the
  // test depends on.
  c.tokenId = newToken;
  EXPECT_EQ(ReadOne(c, NodeId(0, id::ServerStatus_State)).value.ints, std::vector<int64_t>{0});
  c.tokenId = oldToken;
  // The message is refused for its token, before the body "x" is decoded.
  c.SendRaw(c.Frame(msg::ReadRequest, "x"));
  EXPECT_EQ(c.Receive().error, status::BadSecureChannelTokenUnknown);

  // Without renewal the token runs out and the channel closes.
  UaTestClient lapsed;
  ASSERT_TRUE(lapsed.Connect(port));
  ASSERT_TRUE(lapsed.Hello());
  ASSERT_TRUE(lapsed.Open(1000));
  ASSERT_TRUE(lapsed.CreateSession());
  // The client sends nothing after creating its session, so the expiry is noticed without a
  // message arriving.
  EXPECT_TRUE(lapsed.PeerClosed(10000));
}

TEST_F(ServerTest, RunCallEndsAtOnceWhenStoppedEarlyOrThePortIsTaken) {
  Build(1);
  // A stop that comes before the run call makes that call return at once: the binding can
  // always join its server thread.
  server.Stop();
  auto t0 = std::chrono::steady_clock::now();
  // Called on the test's own thread: if the earlier stop were forgotten, this would never return.
  // A requested stop counts as success and gives true, while the port that is taken below gives
  // false.
  EXPECT_TRUE(server.Run(0, AuthConfig{}, nullptr, keyDir.path()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(server.Running());

  // The next run serves as usual; a second server on its port gives up.
  Start();
  ua::Server other;
  // A directory of its own keeps the second server away from the key files of the first.
  testutil::TempDir otherKeys;
  ASSERT_TRUE(other.CreateTables(3, 3));
  EXPECT_FALSE(other.Run(static_cast<uint16_t>(port), AuthConfig{}, nullptr, otherKeys.path()));
  EXPECT_FALSE(other.Running());
  UaTestClient c;
  // The first server still accepts clients after the failed attempt on its port.
  Connect(c);
}
