#include "ui/WndDialog.h"

#include <mutex>
#include <vector>

#include "ui/CommonControls.h"

namespace {

// Where an entry's dialog stands, so that End knows whether to end a window,
// to remember the result for later, or to do nothing.
enum class DialogState : uint8_t { kNotShown, kShown, kEnded };

// Posted by End from a thread other than the dialog's (first parameter: the
// entry); the dialog's own thread then ends it. EndDialog called on another
// thread sends messages to the dialog's thread (re-enabling the owner window,
// hiding the dialog) and waits for them: for ever when that thread is busy or
// has left its message loop, as a progress thread whose dialog has just
// ended has.
constexpr UINT kEndMessage = WM_APP + 1;

// Every WndDialog ever constructed; entries are only added. The arrays are
// parallel, one element per entry.
struct DialogRegistry {
  DialogRegistry() { InitializeCriticalSection(&DialogLock); }  // never deleted

  std::mutex registryLock;  // guards every member below except DialogLock and CurrentDialog
  uint32_t count = 0;
  std::vector<uint32_t> handlerCounts;
  std::vector<std::vector<uint32_t>> commandIds;
  std::vector<std::vector<DialogCommandHandler>> handlers;
  std::vector<HWND> windows;
  std::vector<DialogState> states;
  std::vector<uint8_t> endPending;  // an End not yet applied: before the dialog existed, or posted to it
  std::vector<INT_PTR> pendingResults;

  // Held by the creating thread from Run until WM_INITDIALOG.
  CRITICAL_SECTION DialogLock;
  uint32_t CurrentDialog = 0;  // GUARDED_BY(DialogLock)
};

DialogRegistry& Registry() {
  static DialogRegistry* const registry = new DialogRegistry();  // lives until the process ends
  return *registry;
}

// True on a thread between its Run entering DialogLock and the dialog's
// WM_INITDIALOG leaving it.
thread_local bool holdsDialogLock = false;

uint32_t AddEntry() {
  DialogRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.registryLock);
  const uint32_t entry = r.count++;
  r.handlerCounts.push_back(0);
  r.commandIds.emplace_back();
  r.handlers.emplace_back();
  r.windows.push_back(nullptr);
  r.states.push_back(DialogState::kNotShown);
  r.endPending.push_back(0);
  r.pendingResults.push_back(0);
  return entry;
}

// The dialog of `entry` has been initialised: record its window and hand
// back a result that End left for it, if any.
bool RecordDialogWindow(uint32_t entry, HWND dialog, INT_PTR* pendingResult) {
  DialogRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.registryLock);
  if (entry >= r.count) return false;
  r.windows[entry] = dialog;
  r.states[entry] = DialogState::kShown;
  if (r.endPending[entry] == 0) return false;
  r.endPending[entry] = 0;
  *pendingResult = r.pendingResults[entry];
  return true;
}

// The dialog of `entry` took its end message: hand back the result of the
// End that posted it, unless the dialog is no longer the one shown for that
// entry or the End was applied already.
bool TakePostedEnd(uint32_t entry, HWND dialog, INT_PTR* result) {
  DialogRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.registryLock);
  if (entry >= r.count || r.states[entry] != DialogState::kShown || r.windows[entry] != dialog) return false;
  if (r.endPending[entry] == 0) return false;
  r.endPending[entry] = 0;
  *result = r.pendingResults[entry];
  return true;
}

// Runs every handler of every entry whose command equals `command`, oldest
// entry first. The handlers run outside the lock: they may end dialogs,
// construct new ones or end the process.
bool DispatchCommand(uint32_t command) {
  std::vector<DialogCommandHandler> matching;
  {
    DialogRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.registryLock);
    for (uint32_t e = 0; e < r.count; ++e)
      for (uint32_t k = 0; k < r.handlerCounts[e]; ++k)
        if (r.commandIds[e][k] == command) matching.push_back(r.handlers[e][k]);
  }
  for (DialogCommandHandler handler : matching) handler();
  return !matching.empty();
}

}  // namespace

WndDialog::WndDialog(uint16_t templateNumber, Wnd* ownerWindow) {
  if (ownerWindow != nullptr) {
    owner_ = ownerWindow;
  } else {
    // A hidden, zero-size window titled "Undefined" of a fresh class, made on
    // this thread; kept until the process ends.
    owner_ = new Wnd();
    owner_->Create(new WndDescription(), nullptr);
  }
  if (templateNumber == 0) {
    const int answer = MessageBoxA(
        owner_->GetHandle(),
        "Error in WndDialog: No Template was provide for the creation of the Dialog Box. Ok will continue the "
        "execution of the program, Cancel will throw an exception.",
        "Error in WndDialog.", MB_OKCANCEL);
    if (answer == IDCANCEL) throw NoDialogTemplateError();
  }
  templateId_ = templateNumber;
  index_.store(AddEntry());
}

WndDialog::WndDialog(const WndDialog& other)
    : owner_(other.owner_), templateId_(other.templateId_), index_(other.index_.load()) {}

WndDialog& WndDialog::operator=(const WndDialog& other) {
  owner_ = other.owner_;
  templateId_ = other.templateId_;
  index_.store(other.index_.load());  // last: End from another thread sees the new entry whole
  return *this;
}

void WndDialog::AddCommand(uint32_t command, DialogCommandHandler handler) {
  const uint32_t entry = index_.load();
  DialogRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.registryLock);
  if (entry >= r.count) return;
  ++r.handlerCounts[entry];
  r.commandIds[entry].push_back(command);
  r.handlers[entry].push_back(handler);
}

INT_PTR WndDialog::Run(DLGPROC procedure) {
  const uint32_t entry = index_.load();
  DialogRegistry& r = Registry();
  {
    std::lock_guard<std::mutex> hold(r.registryLock);
    if (entry >= r.count) return -1;
    if (r.states[entry] == DialogState::kEnded) {
      // Shown again: an End for the earlier showing does not carry over.
      r.states[entry] = DialogState::kNotShown;
      r.endPending[entry] = 0;
    }
  }
  HINSTANCE instance = nullptr;
  HWND parent = nullptr;
  if (owner_ != nullptr) {
    parent = owner_->GetHandle();
    if (owner_->GetDescription() != nullptr) instance = owner_->GetDescription()->instance;
  }

  InitCommonControlClasses();  // templates may hold progress bars
  EnterCriticalSection(&r.DialogLock);
  // A dialog run from a handler of another one that is still being created:
  // that one's creation resumes afterwards and needs its own entry back.
  const bool outerHeld = holdsDialogLock;
  const uint32_t outerEntry = r.CurrentDialog;
  r.CurrentDialog = entry;
  holdsDialogLock = true;
  const INT_PTR result = DialogBoxParamA(instance, MAKEINTRESOURCEA(templateId_), parent, procedure, 0);
  if (holdsDialogLock) {
    // WM_INITDIALOG never came through WndDialogProc: the template could not
    // be loaded, its controls could not be made, or another procedure ran.
    LeaveCriticalSection(&r.DialogLock);
  }
  holdsDialogLock = outerHeld;
  if (outerHeld) r.CurrentDialog = outerEntry;

  std::lock_guard<std::mutex> hold(r.registryLock);
  r.windows[entry] = nullptr;
  r.states[entry] = DialogState::kEnded;
  r.endPending[entry] = 0;
  return result;
}

void WndDialog::End(INT_PTR result) {
  const uint32_t entry = index_.load();
  HWND window = nullptr;
  {
    DialogRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.registryLock);
    if (entry >= r.count) return;
    switch (r.states[entry]) {
      case DialogState::kNotShown:
        r.endPending[entry] = 1;
        r.pendingResults[entry] = result;
        return;
      case DialogState::kShown:
        window = r.windows[entry];
        r.endPending[entry] = 1;
        r.pendingResults[entry] = result;
        break;
      case DialogState::kEnded:
        return;
    }
  }
  if (window == nullptr) return;
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    EndDialog(window, result);  // a handler of the dialog itself
  } else {
    // Never waits. Fails only when the window is gone, i.e. the dialog ended.
    PostMessageA(window, kEndMessage, entry, 0);
  }
}

HWND WndDialog::DialogWindow() const {
  const uint32_t entry = index_.load();
  DialogRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.registryLock);
  return entry < r.count ? r.windows[entry] : nullptr;
}

INT_PTR CALLBACK WndDialogProc(HWND dialog, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_INITDIALOG: {
      if (!holdsDialogLock) return FALSE;  // not started by WndDialog::Run on this thread
      DialogRegistry& r = Registry();
      const uint32_t entry = r.CurrentDialog;
      INT_PTR pendingResult = 0;
      const bool endNow = RecordDialogWindow(entry, dialog, &pendingResult);
      holdsDialogLock = false;
      LeaveCriticalSection(&r.DialogLock);
      if (endNow) EndDialog(dialog, pendingResult);
      return FALSE;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(dialog, &ps);
      EndPaint(dialog, &ps);
      return TRUE;
    }
    case WM_CLOSE:
      EndDialog(dialog, 1);
      return TRUE;
    case kEndMessage: {
      INT_PTR result = 0;
      if (TakePostedEnd(static_cast<uint32_t>(w), dialog, &result)) EndDialog(dialog, result);
      return TRUE;
    }
    case WM_COMMAND:
      return DispatchCommand(static_cast<uint32_t>(w)) ? TRUE : FALSE;
    default:
      return FALSE;
  }
}
