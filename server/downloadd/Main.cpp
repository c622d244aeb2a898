// z3k-downloadd: the download server of the Z3K patcher. See --help.
#include <cstdio>
#include <string>

#include "server/common/StateFiles.h"
#include "server/downloadd/DownloadServer.h"
#include "server/downloadd/Options.h"

// Reads the options, opens the server, writes a pid file if asked, then runs until the server
// stops.
int main(int argc, char** argv) {
  ServerOptions options;
  std::string error;
  // Help exits with 0 and an option error with 2.
  switch (ParseOptions(argc, argv, &options, &error)) {
    case OptionsResult::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case OptionsResult::kError:
      std::fprintf(stderr, "z3k-downloadd: %s\n(see z3k-downloadd --help)\n", error.c_str());
      return 2;
    case OptionsResult::kRun:
      break;
  }
  DownloadServer server(options);
  bool badRelease = false;
  if (!server.Open(&error, &badRelease)) {
    std::fprintf(stderr, "z3k-downloadd: %s\n", error.c_str());
    // A bad release also exits with 2; any other failure to open exits with 1.
    return badRelease ? 2 : 1;
  }
  // The pid file is written only after Open succeeds.
  if (!options.pidFile.empty() && !WritePidFile(options.pidFile, &error)) {
    std::fprintf(stderr, "z3k-downloadd: cannot write %s: %s\n", options.pidFile.c_str(), error.c_str());
    return 1;
  }
  // Handlers are installed before Run; the tests send SIGHUP to request a reload.
  InstallSignalHandlers(&server);
  const int status = server.Run();
  // The pid file is removed once Run returns, and Run's status becomes the exit code.
  if (!options.pidFile.empty()) RemovePidFile(options.pidFile);
  return status;
}
