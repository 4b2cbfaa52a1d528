// Transparent channels: one TCP server per channel, serving one client at a time, whose bytes
// the joined polling thread forwards to its line.
#pragma once
#include <cstdint>
#include <string>

#include "platform/owned_thread.h"
#include "platform/tcp_client.h"

// The waits of the channel servers (ms); tests may shorten them before channels start.
struct TProzrTimings {
  int idleTurnMs = 40;   // a turn with nothing from the device waits this long for the client
  int acceptSliceMs = 200;
};
TProzrTimings& Prozr_timings();

// Starts every channel and joins it to the polling thread whose line it names; gives the start
// error of the last channel that failed (each earlier one is logged), or an empty text.
std::string Start_Prozr_ch_indy();
// Stops every channel (after the polling threads have ended).
void Stop_Prozr_ch_indy();

// The server of channel k (List_Of_Sootv[k]).
class TProzrChannelServer : public platform::OwnedThread {
 public:
  explicit TProzrChannelServer(int32_t k) : k_(k), server_(&StopToken()) {}
  ~TProzrChannelServer() override { Stop(); }
  // Listens on every local address at the channel's port; throws platform::TcpError.
  void Listen(int port);
  int Port() const { return server_.Port(); }

 protected:
  void Execute() override;

 private:
  void Serve(platform::TcpClient& c, const std::string& peer);
  void RefuseExtraClients();
  std::string Where() const;

  int32_t k_;
  platform::TcpServer server_;
};
