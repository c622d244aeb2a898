// Helpers of the Wine scenarios that run the real `Z3K Patch.exe`: a scratch
// installation directory, the settings key as a test wants it, and the
// patcher as a child process whose windows the test drives like a player.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace scenario {

extern const char kMessage51[];
extern const char kMessage82[];  // the default server description

std::string Env(const char* name);
std::string WindowsPath(std::string unixPath);

// The patch server's port and its log (tests/scenarios/with-patchd).
uint16_t PatchdPort();
std::string PatchdAddress();  // "127.0.0.1:port"
std::string PatchdLog();
size_t Count(const std::string& text, const std::string& what);

// One six-line record of "ServerList.Txt"; its description is
// "About NAME" and its web-page caption "Visit NAME".
std::string Record(const std::string& name, const std::string& address);

// A fresh installation directory: messages (51 and 82 known texts),
// "Version.Txt" 57, the server list, and an installation list with
// nothing to check.
std::string MakeInstallDir(const std::string& name, const std::string& serverList);

// The settings key with only these values.
void ResetSettings(const std::map<std::string, std::string>& texts, const std::map<std::string, DWORD>& numbers);
std::string ReadSetting(const char* name);               // "<missing>" when absent
DWORD ReadNumberSetting(const char* name, DWORD absent);

// The patcher running in dir with the given command-line arguments.
class Patcher {
 public:
  Patcher(const std::string& dir, const std::string& arguments);
  ~Patcher();
  bool Started() const { return process_ != nullptr; }

  // Waits for the patcher's end, pressing OK in every "Error Message" box
  // and noting its text. Returns the exit code (0xBEEF after timeoutMs).
  DWORD Finish(DWORD timeoutMs);
  const std::vector<std::string>& ErrorBoxes() const { return errorBoxes_; }
  const std::vector<DWORD>& ErrorBoxTimes() const { return errorBoxTimes_; }

  // Presses OK in the "Error Message" boxes that come until a visible
  // dialog with this caption appears; null after timeoutMs or when the
  // patcher ended.
  HWND WaitForDialog(const char* caption, DWORD timeoutMs);

 private:
  bool AnswerErrorBox();

  HANDLE process_ = nullptr;
  std::vector<std::string> errorBoxes_;
  std::vector<DWORD> errorBoxTimes_;
};

}  // namespace scenario
