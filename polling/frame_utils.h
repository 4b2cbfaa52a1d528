// Modbus CRC-16, hexadecimal frame texts, hex dumps, the field splitter and the exchange-log
// writer shared by the polling threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Oprocdevice {

// Size of every frame buffer of a polling thread.
constexpr int kFrameBufSize = 600;

// CRC-16/MODBUS of n bytes.
uint16_t Crc16(const uint8_t* buf, size_t n);

// Writes the CRC of buf[0..n-1] into buf[n] (low byte) and buf[n+1] (high byte) and adds 2 to
// n. The frame must leave room for the CRC in a kFrameBufSize buffer; otherwise it throws
// std::length_error and changes nothing.
void CheckSumm_arr(uint8_t* buf, int32_t& n);

// True when len >= 3 and the last two bytes are the low and high byte of the CRC of the rest.
bool ControlSumm_ARRAY(const uint8_t* buf, int32_t len);

// lo, hi := the CRC bytes of buf[0..n-1].
void CheckSummCRC2_ARRAY(const uint8_t* buf, int32_t n, uint8_t& lo, uint8_t& hi);

// Value of one hexadecimal digit; any other character gives 0.
uint8_t SymbilToByte(char ch);

// Decodes pairs of hexadecimal digits into arr (at most `cap` bytes) and gives their count,
// (length of s) div 2; a last unpaired digit is ignored. A text that would need more than
// `cap` bytes writes nothing and gives -1.
int32_t TextToByte(const std::string& s, uint8_t* arr, size_t cap);

// Field n (from 1; 0 counts as 1) of a ";"-separated text, leading blanks of each field
// dropped; "0" when the text has fewer fields.
std::string GetSubStr1(std::string s, int32_t n);

// Each byte as two uppercase hex digits and one blank ("01 03 " for 01 03; "" for none).
std::string HexDump(const uint8_t* buf, int32_t n);

// Appends text + LF to Application_path + "/" + name; failures are ignored.
void LogToFile2(const std::string& text, const std::string& name);

}  // namespace Oprocdevice
