// The module's message texts for a host without a catalogue of its own.
#include "host/exports.h"
#include "util/message_texts.h"

extern "C" {

const char* qavx_message_text(std::int32_t set, std::int32_t number) {
  return set == qavx::msg::kSet ? qavx::msg::text_of(number) : nullptr;
}

}  // extern "C"
