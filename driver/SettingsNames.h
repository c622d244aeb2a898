// The names of the settings values that the patch run reads and writes in
// the game's settings key (the key and its defaults: RegKeyHandler.h,
// SettingsDefaults.cpp). The one table of them.
#pragma once

constexpr char kVersionValue[] = "Version";                 // REG_DWORD: the installed version
constexpr char kServerValue[] = "Z3KServerIP";              // REG_SZ: the chosen server (list name or host:port)
constexpr char kServerAddressValue[] = "Z3KServerIP2";      // REG_SZ: the address last asked
constexpr char kUseProxyValue[] = "Proxy";                  // REG_DWORD: download through the proxy
constexpr char kProxyAddressValue[] = "Z3KServerProxy";     // REG_SZ: the proxy's host[:port]
constexpr char kLockServerChoiceValue[] = "Proxy Value";    // REG_DWORD: the server list is locked
constexpr char kEndWhenUnreachableValue[] = "Zelmar's Word";  // REG_DWORD: no dialog when no server answers
constexpr char kLastPatchErrorValue[] = "LastPatchError";   // REG_SZ: "57>58 result 3", the last failed step
