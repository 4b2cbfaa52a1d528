// Shared by the loader's parts; not for other users.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/project_loader_reader.h"

namespace gpr {

enum class Part { A, B, C };

// Reads a count line: negative or above the absurd limit is an error of the part.
int32_t Count(Reader& r);
// A count for a fixed table: surplus entries are still read (and dropped) by the caller;
// the stored count is capped at the capacity.
inline int32_t Capped(int32_t n, int32_t capacity) { return n > capacity ? capacity : n; }

// Makes a table for entries 1..n plus `spare` entries (entry 0 unused).
template <typename T>
void SizeTable(std::vector<T>& v, int32_t n, int32_t spare) {
  std::vector<T> fresh(static_cast<size_t>(n) + static_cast<size_t>(spare) + 1);
  v.swap(fresh);
}

void ReadPartA(Reader& r);
// Gives the marker line B31.
std::string ReadPartB(Reader& r);
void ReadPartC(Reader& r);

}  // namespace gpr
