// The player's message boxes: owned by the main window, one OK button,
// caption "Error Message" with the stop icon or "Warning" with the
// exclamation icon. They return when the player closes them.
#pragma once

void ShowErrorMessage(const char* text);
void ShowWarningMessage(const char* text);

// Shows message `number` of the message table as an "Error Message" box.
void ShowErrorMessageNumber(int number);
