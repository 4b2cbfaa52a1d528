// The project file loader.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Reads OpenF_GPR + "utf8" into the tag table and the configuration records. An error in
// the file's first part reaches the caller (std::runtime_error); errors further on end
// loading at that line, keep what was read and write one line to the service log.
void Open_Gpr_File();

// What the last Open_Gpr_File found. A missing or empty file is no error (the start goes
// on with an empty project); the loader writes one service-log line naming the file.
enum class TProjectFileState { kRead, kMissing, kEmpty };
TProjectFileState Project_file_state();

// The same load from the file's bytes already in memory (OpenF_GPR is left alone).
void Load_Gpr_Data(std::string_view data);

// Reads the bytes as the loader would, into scratch tables: nothing the daemon runs on is
// touched and nothing is logged. False, with the loader's text (part, line and reason) in
// `why`, when the loader would not load the file whole: an error in any part, or a file that
// ends before the loader has read all it reads.
bool Check_Gpr_Data(std::string_view data, std::string& why);

// Limits of the loader. Tests and the fuzz target may lower them in-process.
struct GprLoaderSettings {
  // A table count above this is absurd and ends the part that reads it.
  int32_t max_count = 1000000;
  // Early ends of a part are written to the service log.
  bool log_early_end = true;
  // The tag name index is rebuilt at the end of every load. The fuzz target, which loads
  // millions of times in one process, turns it off (every index built is kept).
  bool rebuild_index = true;
};
extern GprLoaderSettings gpr_loader_settings;
