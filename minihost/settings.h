// Host settings: fields of the runtime that tests set directly and qavx
// exposes as options where a user needs them.
#pragma once

#include <cstdint>

namespace minihost {

struct Settings {
  // How long a waiting read of client output may take before it answers
  // "no output in time".
  std::int64_t client_read_timeout_ms = 3600 * 1000;
  // Host setting 4489: how long a starting client may take to become ready.
  std::int64_t client_start_timeout_ms = 60 * 1000;
  // Host setting 4490: how long a command may go on with no progress (no
  // output, no growth of the file it fetches, no advance in the file it sends).
  std::int64_t client_stall_timeout_ms = 3600 * 1000;
  // Staging file handles carry the inner operations table (at 40, with the
  // inner object at 32) instead of the table at 96.
  bool staging_inner_layout = false;
  // Host setting 4488: the default record length and its flag word (a high
  // byte of 1 makes F records default to 256).
  std::int64_t default_lrecl = 32767;
  std::uint32_t default_lrecl_word = 0;
  // The host's character-translation service is active.
  bool translation_active = false;
  // wttimer returns at once (every wait is still recorded).
  bool instant_timer = false;
};

}  // namespace minihost
