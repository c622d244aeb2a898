// Placeholder until the local version and server choice are built.
#include "driver/RunSteps.h"
#include "platform/Trace.h"

void ReadLocalVersionAndChooseServer() { platform::Trace("server choice: not built yet\r\n"); }
