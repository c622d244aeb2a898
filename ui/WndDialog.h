// Modal dialogs built from template resources that run on threads of their
// own (the search and patching progress dialogs): `WndDialog`, the process-
// wide registry of every such dialog and its command handlers, and the one
// dialog procedure they share, `WndDialogProc`.
//
// A command (the whole first parameter of WM_COMMAND: notification code in
// the high 16 bits, control id in the low 16 bits) reported by any framework
// dialog runs every matching handler of every dialog ever constructed, oldest
// dialog first, handlers in the order they were added.
//
// Thread-safety: construction, AddCommand, Run and End may be called from any
// thread; the registry is guarded by a lock of its own, which is never held
// while a handler runs or while a window call is made. `DialogLock` spans a
// dialog's creation, from Run until its WM_INITDIALOG, on the dialog's own
// thread. End may come from another thread at any time: before the dialog
// exists it is remembered and applied as soon as the dialog is initialised;
// while it runs, End posts a message of its own that the dialog's thread
// turns into EndDialog, so End never waits for that thread; after the dialog
// has ended it does nothing.
//
// Usage for a dialog that another thread may end early: construct the dialog
// on the thread that shows it (its default owner window belongs to the
// constructing thread), assign it to the shared variable, then look at the
// caller's own "still wanted" flag before Run. Assignment publishes the new
// entry atomically, so an End that comes after the assignment is never lost.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "ui/Wnd.h"

using DialogCommandHandler = void (*)();

// Thrown by the construction of a dialog without a template when the player
// chooses Cancel in the box that reports it.
class NoDialogTemplateError : public std::runtime_error {
 public:
  NoDialogTemplateError() : std::runtime_error("WndDialog: no template") {}
};

INT_PTR CALLBACK WndDialogProc(HWND dialog, UINT message, WPARAM w, LPARAM l);

class WndDialog {
 public:
  static constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

  // A dialog with no registry entry: Run returns -1, End and AddCommand do
  // nothing. For process-wide variables that are constructed anew later.
  WndDialog() = default;

  // Adds a registry entry. Without an owner, a hidden zero-size window of a
  // fresh window class is made on this thread and owns the dialog. Template
  // 0 asks the player (OK goes on with template 0, Cancel throws
  // NoDialogTemplateError).
  explicit WndDialog(uint16_t templateNumber, Wnd* ownerWindow = nullptr);

  // Copies share the registry entry.
  WndDialog(const WndDialog& other);
  WndDialog& operator=(const WndDialog& other);

  void AddCommand(uint32_t command, DialogCommandHandler handler);

  // Shows the dialog modally and returns its result (-1 when the template
  // cannot be loaded, or for a dialog without an entry).
  // REQUIRES: procedure is WndDialogProc, or passes WM_INITDIALOG and the
  // messages it does not handle to it; otherwise the dialog is not recorded
  // and DialogLock is held until the dialog ends, or End from another thread
  // does not reach it.
  INT_PTR Run(DLGPROC procedure = WndDialogProc);

  // Ends the dialog with result. Any thread.
  void End(INT_PTR result);

  uint32_t GetIndex() const { return index_.load(); }
  uint16_t GetTemplateId() const { return templateId_; }
  Wnd* GetOwner() const { return owner_; }
  // The dialog window while it runs; null before its initialisation and
  // after it has ended.
  HWND DialogWindow() const;

 private:
  Wnd* owner_ = nullptr;  // not owned; a default owner lives until the process ends
  uint16_t templateId_ = 0;
  std::atomic<uint32_t> index_{kNoEntry};
};
