// Placeholder until the installation check is built: checks nothing.
#include "driver/RunSteps.h"
#include "platform/Trace.h"

void CheckInstallationFiles() { platform::Trace("installation check: not built yet\r\n"); }
