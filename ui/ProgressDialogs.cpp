// The search-progress and patching-progress dialogs: each start shows the
// dialog on a thread of its own through the dialog framework; the driver ends
// it from the main thread when the phase is over. Cancel (command 2) ends the
// process with exit code 234.
#include "ui/ProgressDialogs.h"

#include <windows.h>
#include <commctrl.h>
#include <process.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "resources/resource.h"
#include "state/ExitCode.h"
#include "ui/WndDialog.h"

namespace {

constexpr UINT kMarqueeStepMs = 30;

// One showing of a progress dialog. Each start makes a new one, so that a
// thread that comes late (its phase already over) only finds its own
// `wanted` cleared and never shows a dialog nobody will end. Never freed:
// the framework keeps its dialogs' entries for the whole process too.
struct ProgressShowing {
  uint16_t templateId;
  DialogCommandHandler cancel;
  uint32_t fromVersion;  // the patching dialog's step
  uint32_t toVersion;
  std::atomic<bool> wanted{true};
  WndDialog dialog;
};

// The showing that the dialog of this thread belongs to.
thread_local const ProgressShowing* ShowingOfThisThread = nullptr;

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
  EndRun(ExitCode::kCancelled);
}

void CancelPatching() {
  EndShowing(PatchingDialog);
  EndRun(ExitCode::kCancelled);
}

// "57 → 58" (U+2192): wide, as the arrow has no place in most code pages.
std::wstring StepText(uint32_t fromVersion, uint32_t toVersion) {
  return std::to_wstring(fromVersion) + L" \u2192 " + std::to_wstring(toVersion);
}

// The framework's procedure, and at initialisation the step and the marquee.
INT_PTR CALLBACK PatchingDialogProc(HWND dialog, UINT message, WPARAM w, LPARAM l) {
  const INT_PTR result = WndDialogProc(dialog, message, w, l);
  if (message == WM_INITDIALOG && ShowingOfThisThread != nullptr) {
    const ProgressShowing* s = ShowingOfThisThread;
    SetDlgItemTextW(dialog, IDC_PATCHING_STEP, StepText(s->fromVersion, s->toVersion).c_str());
    SendDlgItemMessageW(dialog, IDC_PATCHING_BAR, PBM_SETMARQUEE, TRUE, kMarqueeStepMs);
  }
  return result;
}

unsigned __stdcall ProgressThread(void* argument) {
  ProgressShowing* s = static_cast<ProgressShowing*>(argument);
  ShowingOfThisThread = s;
  WndDialog dialog(s->templateId);
  dialog.AddCommand(IDCANCEL, s->cancel);
  s->dialog = dialog;  // an End from now on reaches this dialog
  if (s->wanted) s->dialog.Run(s->templateId == IDD_PATCHING_PROGRESS ? PatchingDialogProc : WndDialogProc);
  return 1;
}

void StartShowing(std::atomic<ProgressShowing*>& slot, uint16_t templateId, DialogCommandHandler cancel,
                  uint32_t fromVersion = 0, uint32_t toVersion = 0) {
  ProgressShowing* s = new ProgressShowing{templateId, cancel, fromVersion, toVersion, {true}, WndDialog()};
  slot = s;
  uintptr_t thread = _beginthreadex(nullptr, 0, ProgressThread, s, 0, nullptr);
  if (thread != 0) CloseHandle(reinterpret_cast<HANDLE>(thread));
}

}  // namespace

void StartSearchProgress() { StartShowing(SearchDialog, IDD_SEARCH_PROGRESS, CancelSearch); }
void EndSearchProgress() { EndShowing(SearchDialog); }
void StartPatchingProgress(uint32_t fromVersion, uint32_t toVersion) {
  StartShowing(PatchingDialog, IDD_PATCHING_PROGRESS, CancelPatching, fromVersion, toVersion);
}
void EndPatchingProgress() { EndShowing(PatchingDialog); }
