// What the server core calls of device polling.
#pragma once
#include <string>

#include "platform/owned_thread.h"

// Reads Modbus.cfg into the device table.
void LoadRM4471_From_File(const std::string& path);
// Binds tags to device registers by AppName/TopicName.
void Create_link_tx();
// Places devices into polling threads and starts them and the transparent channels; gives
// back an empty text, or the transparent channels' start error.
std::string Start_RM4471();
// Empties the write queue, stops and joins every polling thread, stops the channels.
void Stop_RM4471();
// One timer tick: moves the oldest queued Modbus write into the free write slot.
void M_Timer_BuferTimer();
// The Modbus sink of the write request.
int Write_To_MB(int nomer_tx, const std::string& value);

// An outgoing TCP client link thread.
class Toprosdevice : public platform::OwnedThread {
 public:
  ~Toprosdevice() override { Stop(); }
  int Number_of_Thread = 0;
  std::string Host_Thread;
  int Port_Thread = 0;
  std::string App_path;

 protected:
  void Execute() override;
};

// The link threads, entries 1..3 used.
extern Toprosdevice* Opros_device1[11];
