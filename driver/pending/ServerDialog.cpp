// Placeholder until the server selection dialog is built.
#include "driver/RunSteps.h"
#include "platform/Trace.h"

void ShowServerSelectionDialog() { platform::Trace("server selection dialog: not built yet\r\n"); }
