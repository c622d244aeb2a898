// The game's settings key HKEY_CURRENT_USER "Software\Oltrix\Z3K" with all of
// the game's default values, made when the key does not open at start. The
// game client shares the key: the names, types and defaults are its
// interface.
//
// Thread-safety: main thread only (it writes through `SettingsKey`).
#pragma once
#include <cstddef>

// Sends the trace "**** CREATING REGISTRY ****", creates the key through
// `SettingsKey` (a failure leaves every write without effect) and writes the
// 297 defaults in their order, then "Path", the folder of the module
// "Game.EXE" or else of this program.
// REQUIRES: `SettingsKey` holds no open key (its Open has just failed).
void CreateSettingsKeyWithDefaults();

// Cuts a module file name to its folder in place: the text before its last
// backslash; a name without a backslash becomes empty. The result never ends
// with a backslash.
void CutToFolder(char* fileName);

// Room for the module file name that "Path" comes from: 255 characters.
constexpr size_t kModuleNameRoom = 255;
