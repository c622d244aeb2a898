// Placeholder until the progress dialogs are built.
#include "driver/RunSteps.h"

void StartSearchProgress() {}
void EndSearchProgress() {}
