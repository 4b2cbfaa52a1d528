// Texts as the OPC UA libraries take them across their C interfaces: one byte per UTF-16 unit
// of the text, its low 8 bits (a character outside Latin-1 arrives altered).
#pragma once
#include <cstddef>
#include <string>

// The bytes of `utf8`, at most `maxBytes` of them.
std::string UaUnitBytes(const std::string& utf8, size_t maxBytes = std::string::npos);
