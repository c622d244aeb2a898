// Placeholder until the settings defaults are built: creates the empty key.
#include "driver/RegKeyHandler.h"
#include "driver/RunSteps.h"
#include "platform/Trace.h"

void CreateSettingsKeyWithDefaults() {
  platform::Trace("**** CREATING REGISTRY ****\r\n");
  SettingsKey.Create(HKEY_CURRENT_USER, kSettingsKeyPath);
}
