// Placeholder until the patch steps are built: the run ends normally.
#include "driver/RunSteps.h"
#include "platform/Trace.h"

int RunRollBack() {
  platform::Trace("roll-back: not built yet\r\n");
  return 1;
}
int RunDownloadAndApply() {
  platform::Trace("download and apply: not built yet\r\n");
  return 1;
}
