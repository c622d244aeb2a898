// The search-progress and patching-progress dialogs: each start shows the
// dialog on a thread of its own through the dialog framework; the driver ends
// it from the main thread when the phase is over. Cancel (command 2) ends the
// process with exit code 234.
#include "ui/ProgressDialogs.h"

#include <windows.h>
#include <process.h>

#include <atomic>
#include <cstdlib>

#include "ui/WndDialog.h"

namespace {

constexpr uint16_t kSearchTemplate = 123;
constexpr uint16_t kPatchingTemplate = 124;
constexpr uint32_t kCancelCommand = 2;
constexpr int kExitCancelled = 234;

// One showing of a progress dialog. Each start makes a new one, so that a
// thread that comes late (its phase already over) only finds its own
// `wanted` cleared and never shows a dialog nobody will end. Never freed:
// the framework keeps its dialogs' entries for the whole process too.
struct ProgressShowing {
  uint16_t templateId;
  DialogCommandHandler cancel;
  std::atomic<bool> wanted{true};
  WndDialog dialog;
};

std::atomic<ProgressShowing*> SearchDialog{nullptr};
std::atomic<ProgressShowing*> PatchingDialog{nullptr};

void EndShowing(std::atomic<ProgressShowing*>& slot) {
  if (ProgressShowing* s = slot.load()) {
    s->wanted = false;
    s->dialog.End(0);
  }
}

void CancelSearch() {
  EndShowing(SearchDialog);
  std::exit(kExitCancelled);
}

void CancelPatching() {
  EndShowing(PatchingDialog);
  std::exit(kExitCancelled);
}

unsigned __stdcall ProgressThread(void* argument) {
  ProgressShowing* s = static_cast<ProgressShowing*>(argument);
  WndDialog dialog(s->templateId);
  dialog.AddCommand(kCancelCommand, s->cancel);
  s->dialog = dialog;  // an End from now on reaches this dialog
  if (s->wanted) s->dialog.Run(WndDialogProc);
  return 1;
}

void StartShowing(std::atomic<ProgressShowing*>& slot, uint16_t templateId, DialogCommandHandler cancel) {
  ProgressShowing* s = new ProgressShowing{templateId, cancel, {true}, WndDialog()};
  slot = s;
  uintptr_t thread = _beginthreadex(nullptr, 0, ProgressThread, s, 0, nullptr);
  if (thread != 0) CloseHandle(reinterpret_cast<HANDLE>(thread));
}

}  // namespace

void StartSearchProgress() { StartShowing(SearchDialog, kSearchTemplate, CancelSearch); }
void EndSearchProgress() { EndShowing(SearchDialog); }
void StartPatchingProgress() { StartShowing(PatchingDialog, kPatchingTemplate, CancelPatching); }
void EndPatchingProgress() { EndShowing(PatchingDialog); }
