// The link of a polling line: what the line is to the requests that go over it, whatever its
// transport. One implementation per transport (serial RTU, Modbus TCP, RTU frames over TCP);
// only where a line's link is made is the transport kind looked at.
#pragma once
#include <cstdint>
#include <string>

#include "polling/device_table.h"

// How one frame travels. asIs: the bytes go out and come back as they are (a transparent
// channel's own framing), not as a Modbus request of the line's framing. masked: the frame
// carries a password, and the exchange log shows only its head.
struct TExchangeMode {
  bool asIs = false;
  bool masked = false;
};

class TLineLink {
 public:
  virtual ~TLineLink() = default;
  // Makes sure the line is open: a serial port is opened (and tried again at every request while
  // it cannot be); a TCP line is always open, it connects again by itself while it exchanges.
  virtual bool Open() = 0;
  // Readies the line for device `dev` (a serial port takes the device's line settings when they
  // differ from the last applied); false: the line is not ready.
  virtual bool Setup(const TModBus_dev& dev) {
    (void)dev;
    return true;
  }
  // At thread start: a TCP line connects and logs the outcome; a serial line does nothing.
  virtual void Connect() {}
  // Closes the port or the connection (the thread ends).
  virtual void Close() = 0;
  virtual bool Connected() = 0;
  // Sends request[0..length) (an RTU frame with its CRC) and takes its reply with the line's
  // waits into reply[0..kFrameBufSize), in RTU form; gives the reply's length, 0 for none. The
  // exchange log gets the " -> " and " <- " lines.
  virtual int32_t Exchange(const uint8_t* request, int32_t length, uint8_t* reply, TExchangeMode mode) = 0;
  // Drops whatever the line has received and nobody asked for.
  virtual void Flush() = 0;
  // Cuts every wait of the line short (its owner is stopping).
  virtual void Interrupt() = 0;
  // At thread start: raises the shared reply wait to what this kind of line needs.
  virtual void AdjustReplyWait() const;
  // A request that got no reply at all is sent once more (a serial line, where a reply can be
  // lost on the wire).
  virtual bool RepeatsSilentRequests() const { return false; }
};

// A frame for the exchange log; a masked frame shows only its head up to the register address
// (`wrapped`: after a Modbus TCP header), the rest as "**".
std::string DumpFrame(const uint8_t* buf, int32_t n, bool wrapped, bool masked);
