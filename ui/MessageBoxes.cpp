/*
 * Shows modal message boxes owned by the application's main window, with fixed captions and icons.
 */
#include "ui/MessageBoxes.h"

#include <windows.h>

#include "ui/Application.h"
#include "ui/MessageTable.h"

void ShowErrorMessage(const char* text) {
  MessageBoxA(GetApplication()->GetMainWindow(), text, "Error Message", MB_OK | MB_ICONERROR);
}

void ShowWarningMessage(const char* text) {
  MessageBoxA(GetApplication()->GetMainWindow(), text, "Warning", MB_OK | MB_ICONEXCLAMATION);
}

void ShowErrorMessageNumber(int number) {
  // The message is copied into a stack buffer of MessageTable::kBufferSize bytes.
  char text[MessageTable::kBufferSize];
  MessageTable::GetCopy(number, text, sizeof text);
  ShowErrorMessage(text);
}
