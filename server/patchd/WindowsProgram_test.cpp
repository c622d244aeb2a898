// The Windows build of z3k-patchd, asked by the patcher's own client code
// on loopback (the Linux build has its own, longer program test).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "net/PatchServerClient.h"
#include "net/VersionConversation.h"
#include "state/DownloadServerQueue.h"
#include "state/RunState.h"

namespace {

// Turns slashes into backslashes and puts "Z:" before a path that then starts with a backslash, so
// "/tmp/z3k" becomes "Z:\tmp\z3k"; any other path keeps its drive.
std::string WindowsPath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path[0] == '\\' ? "Z:" + path : path;
}

// Returns 0 once the process has started, with its handle in *process for the caller to close; on
// failure it returns a nonzero code, so the caller's comparison with 0 fails.
DWORD StartPatchd(const std::string& arguments, HANDLE* process) {
  const std::string exe = WindowsPath(Z3K_PATCHD_EXE);
  std::string commandLine = "\"" + exe + "\" " + arguments;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0xDEAD;
  CloseHandle(pi.hThread);
  *process = pi.hProcess;
  return 0;
}

TEST(PatchdWindowsProgram, AnswersThePatchersConversation) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string portFile = std::string(temp) + "z3k-patchd-test.port";
  DeleteFileA(portFile.c_str());
  HANDLE server = nullptr;
  // With port 0 the server binds a port of its own choosing and writes its number to the port
  // file, which was deleted above so an earlier run's number cannot be read.
  ASSERT_EQ(StartPatchd("--listen 127.0.0.1 --port 0 --version 61 --download 127.0.0.1:11678 --port-file \"" + portFile + "\"",
                &server),
            0u);
  int port = 0;
  // Polls up to 200 times at 50 ms, about ten seconds, until the file holds a number.
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::ifstream in(portFile);
    if (!(in >> port)) Sleep(50);
  }
  ASSERT_NE(port, 0);

  // Global state of the client code is cleared so that this conversation starts from nothing.
  HandOver.PhaseDone = 0;
  LastTick = 0;
  PatchServerClient client;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The reply must carry the version given by --version and queue the download server given by
  // --download.
  EXPECT_EQ(RunVersionRequests(client, StartConversation(client, address.c_str())), 1);
  EXPECT_EQ(ServerVersion.load(), 61u);
  {
    DownloadServerLock hold(DownloadServerQueue);
    auto entry = DownloadServerQueue.PopFront(hold);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Host, "127.0.0.1");
    EXPECT_EQ(entry->Port, 11678);
  }
  // The server does not stop by itself, so it is killed and waited for, at most five seconds.
  TerminateProcess(server, 0);
  WaitForSingleObject(server, 5000);
  CloseHandle(server);
  DeleteFileA(portFile.c_str());

  HANDLE refused = nullptr;
  // Without --version the server must exit on its own within ten seconds, with code 2.
  ASSERT_EQ(StartPatchd("--port 0", &refused), 0u);
  ASSERT_EQ(WaitForSingleObject(refused, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(refused, &code);
  EXPECT_EQ(code, 2u) << "no version: a usage error";
  CloseHandle(refused);
}

}  // namespace
