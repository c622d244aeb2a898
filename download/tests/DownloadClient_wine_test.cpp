// The Windows client's download thread end to end, under Wine, against the
// real z3k-downloadd and a misbehaving test server, both started natively by
// tests/harness/with-servers. Each step runs in a child process
// (download-scenario.exe) in a scratch installation directory; this test
// answers its message boxes like a player and checks the exit code, the
// files and the run's state the child reports.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/ui-driver/UiDriver.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Maps a Unix path onto the Z: drive that Wine exposes for the root; for example, "/tmp/r" becomes
// "Z:\tmp\r".
std::string WindowsPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

// An unset variable reads as empty text, which SetUp treats as not running under the harness.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

const char kMessage85[] = "The connection to the download server failed (85).";

// A scratch installation directory with a message file.
std::string MakeInstallDir(const std::string& name) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string dir = std::string(temp) + "z3k-dl-" + name;
  // Removes what an earlier run left behind, so each case starts from an empty directory.
  std::string command = "cmd /c rmdir /s /q \"" + dir + "\" >nul 2>nul";
  std::system(command.c_str());
  CreateDirectoryA(dir.c_str(), nullptr);
  std::ofstream language(dir + "\\Language.Txt", std::ios::binary);
  for (int i = 1; i <= 200; ++i)
    language << (i == 85 ? kMessage85 : (i == 183 ? "Not enough room on the disk (183)." : "message " + std::to_string(i)))
             << "\r\n";
  return dir;
}

struct ChildRun {
  // This value stays in place only if the child was never started.
  DWORD exitCode = 0xDEAD;
  std::vector<std::string> errorBoxes;  // texts of the "Error Message" boxes it showed
  std::map<std::string, std::string> result;
};

// Runs download-scenario in dir, pressing OK in every error box it shows.
ChildRun RunScenario(const std::string& dir, const std::string& arguments) {
  ChildRun run;
  const std::string exe = WindowsPath(Z3K_SCENARIO_EXE);
  std::string commandLine = "\"" + exe + "\" " + arguments;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The child runs with the scratch directory as its current directory, because that is where it
  // writes result.txt and its downloaded file.
  if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi)) {
    ADD_FAILURE() << "cannot start " << exe;
    return run;
  }
  const DWORD start = GetTickCount();
  // Polls every 50 ms until the child ends or 120 s pass. In between, it presses OK in any error
  // box, which would otherwise hold the child still.
  for (;;) {
    if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) break;
    if (GetTickCount() - start > 120000) {
      ADD_FAILURE() << "scenario hung: " << arguments;
      TerminateProcess(pi.hProcess, 0xBEEF);
      WaitForSingleObject(pi.hProcess, 5000);
      break;
    }
    HWND box = uidriver::FindVisibleWindow(uidriver::kDialogClass, "Error Message");
    DWORD owner = 0;
    // Only boxes belonging to this child are read and pressed; the same title shown by another
    // process is ignored.
    if (box != nullptr && GetWindowThreadProcessId(box, &owner) != 0 && owner == pi.dwProcessId) {
      std::string text;
      uidriver::ReadText(box, uidriver::kMessageBoxText, &text);
      run.errorBoxes.push_back(text);
      uidriver::PressOk(box, 5000);
    }
  }
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Reads "key=value" lines, splitting at the first '='. Lines without '=' are dropped and a
  // repeated key keeps its last value. A missing file leaves the map empty, so every lookup yields
  // empty text.
  std::ifstream in(dir + "\\result.txt");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) run.result[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return run;
}

std::string ReleaseFile(const std::string& name) { return WindowsPath(Env("Z3K_SERVERS_DIR") + "/releases/" + name); }

class DownloadClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = Env("Z3K_DOWNLOADD_PORT");
    fullPort_ = Env("Z3K_DOWNLOADD_FULL_PORT");
    fakePort_ = Env("Z3K_FAKE_DOWNLOADD_PORT");
    // An assertion failing in SetUp stops the test before any child is started.
    ASSERT_FALSE(port_.empty() || fullPort_.empty() || fakePort_.empty() || Env("Z3K_SERVERS_DIR").empty())
        << "run through tests/harness/with-servers (see download/CMakeLists.txt)";
  }
  std::string port_, fullPort_, fakePort_;
};

TEST_F(DownloadClientTest, FreshResumedVersionOnlyAndEmptyDownloads) {
  struct Case {
    const char* what;
    std::string port;
    const char* version;
    std::string file;
    size_t partial;     // bytes of the right file already there
    bool staleCopy;     // a complete copy of other bytes already there
    const char* offered;
  };
  const Case cases[] = {
      {"fresh", port_, "57", "57to58.z3p", 0, false, "58"},
      {"resume", port_, "57", "57to58.z3p", 123457, false, "58"},
      {"version-only name fetched whole", port_, "58", "Version59.txt", 0, true, "59"},
      {"empty file (from the test server: ours serves no empty patch)", fakePort_, "20", "empty.z3p", 0, false,
       "21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeInstallDir(c.file);
    // The test server's file has no release copy; its expected content is empty.
    const Bytes expected = c.port == fakePort_ ? Bytes() : ReadBytes(ReleaseFile(c.file));
    ASSERT_TRUE(!expected.empty() || c.port == fakePort_) << "release file missing";
    // The resume case leaves the first 123457 bytes of the real file, so only the rest has to come
    // over the link.
    if (c.partial > 0) WriteBytes(dir + "\\" + c.file, Bytes(expected.begin(), expected.begin() + c.partial));
    // The copy has the full size but wrong bytes; the byte comparison below shows it was replaced,
    // not kept for matching in size.
    if (c.staleCopy) WriteBytes(dir + "\\" + c.file, Bytes(expected.size(), 'S'));

    // Each argument list is host, port and the version the child reports as installed.
    ChildRun run = RunScenario(dir, "127.0.0.1 " + c.port + " " + c.version);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.errorBoxes.empty());
    EXPECT_EQ(run.result["FileComplete"], "1");
    EXPECT_EQ(run.result["ServerRefused"], "0");
    // After a complete download the installed version equals the offered one.
    EXPECT_EQ(run.result["CurrentVersion"], c.offered);
    EXPECT_EQ(run.result["OfferedVersion"], c.offered);
    EXPECT_EQ(run.result["PatchFileName"], c.file);
    EXPECT_EQ(run.result["ReceivedBytes"], std::to_string(expected.size()));
    EXPECT_TRUE(ReadBytes(dir + "\\" + c.file) == expected) << "not byte-identical";
  }
}

TEST_F(DownloadClientTest, RefusalsQueueTheirServersBehindTheWaitingOnes) {
  // The full server (limit 1) is kept busy by one connection of ours.
  SOCKET holder = INVALID_SOCKET;
  WSADATA wsa;
  WSAStartup(0x0202, &wsa);
  // Tries up to 50 times with 50 ms pauses, about 2.5 s in all, for the server to release a slot
  // held by an earlier connection.
  for (int attempt = 0; attempt < 50 && holder == INVALID_SOCKET; ++attempt) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(std::atoi(fullPort_.c_str())));
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    char first[16];
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && recv(s, first, sizeof first, 0) == 1) {
      holder = s;  // the ready byte: we hold the only slot
    } else {
      closesocket(s);  // refused while the server still counted an earlier connection
      Sleep(50);
    }
  }
  ASSERT_NE(holder, INVALID_SOCKET);

  struct Case {
    const char* what;
    std::string port;
    const char* version;
    const char* refused;
  };
  const Case cases[] = {
      {"reason 1: no patch for 56", port_, "56", "1"},
      {"reason 2: server full", fullPort_, "57", "1"},
      {"reason 3: 60 is the newest it has", port_, "60", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeInstallDir("refusal");
    // The two extra arguments put two entries in the child's queue before it connects.
    ChildRun run = RunScenario(dir, "127.0.0.1 " + c.port + " " + c.version + " waiting-1:1 waiting-2:2");
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.errorBoxes.empty());
    EXPECT_EQ(run.result["FileComplete"], "0");
    EXPECT_EQ(run.result["ServerRefused"], c.refused);
    EXPECT_EQ(run.result["CurrentVersion"], "0");
    // For all three reasons the queue ends in the same order: the two command-line entries first,
    // in the order given, and the other entries after them.
    EXPECT_EQ(run.result["Queue"], "waiting-1:1,waiting-2:2,dl2.example:11678,127.0.0.9:1,");
  }
  // The held slot is given up only after all cases, so the full server refuses every time.
  closesocket(holder);
  WSACleanup();
}

TEST_F(DownloadClientTest, ServerClosingMidFileEndsWithMessage85AndKeepsThePart) {
  const std::string dir = MakeInstallDir("cut");
  ChildRun run = RunScenario(dir, "127.0.0.1 " + fakePort_ + " 10");
  // The child ends through the fatal path after showing exactly one box with message 85.
  EXPECT_EQ(run.exitCode, 233u);
  EXPECT_EQ(run.errorBoxes, std::vector<std::string>{kMessage85});
  Bytes expected(30000);
  // Rebuilds the bytes the test server sends before closing: byte i is (i * 31 + 7) mod 256, so
  // byte 0 is 7 and byte 9 is 30.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<unsigned char>((i * 31 + 7) & 0xFF);
  EXPECT_TRUE(ReadBytes(dir + "\\cut.z3p") == expected) << "the partial file must stay for the next run";
}

TEST_F(DownloadClientTest, HostileFileNamesWriteNothing) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string parentEvil = std::string(temp) + "evil.dll";
  // Deleted first so that a file left by an earlier run cannot fail the check below.
  DeleteFileA(parentEvil.c_str());
  const char* names[] = {"..\\evil.dll", "C:\\x", "CON", "a:b"};
  // Version v asks the test server for the case labelled names[v - 1].
  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE(names[version - 1]);
    const std::string dir = MakeInstallDir("hostile");
    ChildRun run = RunScenario(dir, "127.0.0.1 " + fakePort_ + " " + std::to_string(version));
    EXPECT_EQ(run.exitCode, 233u);
    EXPECT_EQ(run.errorBoxes, std::vector<std::string>{kMessage85});
    std::vector<std::string> files;
    WIN32_FIND_DATAA found;
    // Lists the scratch directory; the message file must be its only entry.
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    while (h != INVALID_HANDLE_VALUE) {
      const std::string n = found.cFileName;
      if (n != "." && n != "..") files.push_back(n);
      if (!FindNextFileA(h, &found)) break;
    }
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    EXPECT_EQ(files, std::vector<std::string>{"Language.Txt"});
    // Also checks outside the directory: the parent's temporary folder and an absolute path on C:.
    EXPECT_EQ(GetFileAttributesA(parentEvil.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA("C:\\x"), INVALID_FILE_ATTRIBUTES);
  }
}

}  // namespace
