// Placeholder until the patch-server conversation is built: no server answers.
#include "driver/RunSteps.h"
#include "platform/Trace.h"

uint8_t HoldConversation(bool) {
  platform::Trace("patch-server conversation: not built yet\r\n");
  return 16;
}
