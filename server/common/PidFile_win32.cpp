/*
 * Windows definition of OwnProcessId, taken from GetCurrentProcessId.
 */
#include <windows.h>

unsigned long OwnProcessId() { return GetCurrentProcessId(); }
