// Fuzz target: the project file loader on arbitrary bytes. Part A errors are expected
// exceptions; anything else (a crash, a sanitizer report, a hang) is a finding. The comma-text
// reader the loader's lists go through is also checked: what it reads, written back, reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/project_loader.h"
#include "platform/string_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    gpr_loader_settings.max_count = 1000;  // keeps tables small; the limit logic stays the same
    gpr_loader_settings.log_early_end = false;
    gpr_loader_settings.rebuild_index = false;
    return true;
  }();
  (void)init;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size < 4096) {
    const platform::StringList items = platform::CommaTextToList(bytes);
    if (platform::CommaTextToList(platform::ListToCommaText(items)) != items) std::abort();
  }
  try {
    Load_Gpr_Data(bytes);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
