// The dialog framework under Wine: command dispatch across dialogs, the ways
// a dialog ends (handler, title bar, End from another thread before or after
// it exists, without waiting for the dialog's thread), unique window classes,
// the missing-template box, and the owner window's exits.
//
// The registry is process-wide and keeps every handler, so handlers here only
// touch static state and every dialog object they end is a global.
#include "ui/WndDialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource.h"
#include "tests/harness/ui-driver/UiDriver.h"

namespace {

std::mutex logLock;
std::vector<std::string> handlerLog;

void Log(const char* what) {
  std::lock_guard<std::mutex> hold(logLock);
  handlerLog.push_back(what);
}

std::vector<std::string> TakeLog() {
  std::lock_guard<std::mutex> hold(logLock);
  std::vector<std::string> taken;
  taken.swap(handlerLog);
  return taken;
}

// Polls until the dialog has been initialised.
HWND WaitForDialog(const WndDialog& dialog, DWORD timeoutMs = 10000) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < timeoutMs) {
    if (HWND w = dialog.DialogWindow()) return w;
    Sleep(10);
  }
  return nullptr;
}

// A dialog shown on a thread of its own, like the progress dialogs. The body
// constructs the dialog there (its owner window belongs to that thread) and
// returns Run's result.
class DialogThread {
 public:
  template <typename Body>
  DialogThread(const WndDialog& shown, Body body) : dialog(shown), thread([this, body] {
      result = body();
      done = true;
    }) {}
  // A test that stops early still ends its dialog and thread.
  ~DialogThread() {
    if (thread.joinable()) Join();
  }

  // Waits for the dialog to end; a dialog still up after timeoutMs is closed
  // (so that a failing test does not hang) and false is returned.
  bool Join(DWORD timeoutMs = 10000) {
    const DWORD start = GetTickCount();
    while (!done && GetTickCount() - start < timeoutMs) Sleep(10);
    const bool inTime = done;
    for (int tries = 0; !done; ++tries) {
      if (tries == 200) {
        std::fprintf(stderr, "a dialog thread does not end\n");
        std::abort();
      }
      if (HWND w = dialog.DialogWindow()) PostMessageA(w, WM_CLOSE, 0, 0);
      Sleep(50);
    }
    thread.join();
    return inTime;
  }

  INT_PTR Result() const { return result; }

 private:
  const WndDialog& dialog;
  std::atomic<bool> done{false};
  INT_PTR result = 0;
  std::thread thread;
};

WndDialog olderDialog;  // constructed first, never shown
WndDialog shownDialog;

void OlderOnCancel() { Log("older 2"); }
void OlderOnOtherCommand() { Log("older 7"); }
void OlderOnCancelNotification() { Log("older 2 with notification 5"); }
void ShownOnCancel() {
  Log("shown 2");
  shownDialog.End(42);
}

TEST(WndDialog, CommandReachesEveryMatchingHandlerOfEveryDialogOldestFirst) {
  olderDialog = WndDialog(IDD_SEARCH_PROGRESS);
  olderDialog.AddCommand(IDCANCEL, OlderOnCancel);
  olderDialog.AddCommand(7, OlderOnOtherCommand);
  olderDialog.AddCommand(MAKELONG(IDCANCEL, 5), OlderOnCancelNotification);

  const struct {
    const char* how;
    uidriver::Result (*act)(HWND);
    INT_PTR result;
    std::vector<std::string> handlers;
  } cases[] = {
      {"Cancel button", [](HWND w) { return uidriver::Click(w, IDCANCEL); }, 42, {"older 2", "shown 2"}},
      // Entries are never removed: the handler that the first round's dialog
      // added runs as well, before this round's.
      {"Escape key", uidriver::SendEscape, 42, {"older 2", "shown 2", "shown 2"}},
      {"title-bar close", uidriver::CloseByTitleBar, 1, {}},
  };
  for (const auto& c : cases) {
    TakeLog();
    DialogThread shown(shownDialog, [] {
      shownDialog = WndDialog(IDD_PATCHING_PROGRESS);
      shownDialog.AddCommand(IDCANCEL, ShownOnCancel);
      return shownDialog.Run();
    });
    HWND window = WaitForDialog(shownDialog);
    ASSERT_NE(window, nullptr) << c.how;
    EXPECT_EQ(c.act(window), uidriver::Result::kDone) << c.how;
    ASSERT_TRUE(shown.Join()) << c.how << ": the dialog did not end";
    EXPECT_EQ(shown.Result(), c.result) << c.how;
    EXPECT_EQ(TakeLog(), c.handlers) << c.how;
    EXPECT_EQ(shownDialog.DialogWindow(), nullptr) << c.how;
  }
}

TEST(WndDialog, EachDialogWithoutOwnerRegistersAClassOfItsOwn) {
  std::vector<WndDialog> dialogs;
  for (int i = 0; i < 20; ++i) dialogs.emplace_back(IDD_SEARCH_PROGRESS);
  std::set<std::string> names;
  for (size_t i = 0; i < dialogs.size(); ++i) {
    const Wnd* owner = dialogs[i].GetOwner();
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(owner->GetHandle(), nullptr);
    const std::string name = owner->ClassName();
    names.insert(name);
    EXPECT_EQ(name.rfind("Window Class ", 0), 0u) << name;
    WNDCLASSEXA info{};
    info.cbSize = sizeof info;
    EXPECT_TRUE(GetClassInfoExA(GetModuleHandleA(nullptr), name.c_str(), &info)) << name;
    EXPECT_EQ(info.lpfnWndProc, OwnerWindowProc) << name;
    EXPECT_EQ(uidriver::ClassOf(owner->GetHandle()), name);
    // The owner is asked for hidden (style 0), of size zero (the platform
    // gives an overlapped window its minimum size), titled "Undefined".
    EXPECT_FALSE(IsWindowVisible(owner->GetHandle()));
    const WndDescription* d = owner->GetDescription();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->style, 0u);
    EXPECT_EQ(d->width, 0);
    EXPECT_EQ(d->height, 0);
    EXPECT_STREQ(d->className, name.c_str());
    std::string title;
    uidriver::ReadText(owner->GetHandle(), 0, &title);
    EXPECT_EQ(title, "Undefined");
    if (i > 0) {
      EXPECT_EQ(dialogs[i].GetIndex(), dialogs[i - 1].GetIndex() + 1);
    }
  }
  EXPECT_EQ(names.size(), 20u);
}

WndDialog earlyDialog;

TEST(WndDialog, EndBeforeTheDialogExistsTakesEffectOnceItDoes) {
  // End before Run, on the dialog's own thread.
  DialogThread before(earlyDialog, [] {
    earlyDialog = WndDialog(IDD_SEARCH_PROGRESS);
    earlyDialog.End(9);
    return earlyDialog.Run();
  });
  ASSERT_TRUE(before.Join()) << "an End before Run was lost";
  EXPECT_EQ(before.Result(), 9);

  // End from this thread while the other one constructs and opens the
  // dialog: whichever comes first, the dialog ends with this result.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> constructed{false};
    DialogThread racing(earlyDialog, [&constructed] {
      earlyDialog = WndDialog(IDD_SEARCH_PROGRESS);
      constructed = true;
      return earlyDialog.Run();
    });
    while (!constructed) Sleep(0);
    if (round % 2 == 1) Sleep(round);  // sometimes later, while the dialog is being made
    earlyDialog.End(11);
    ASSERT_TRUE(racing.Join()) << "round " << round << ": the End was lost";
    EXPECT_EQ(racing.Result(), 11) << "round " << round;
  }

  // After the dialog has ended, End does nothing: showing it again (on the
  // thread whose window owns it) is not ended by it.
  std::atomic<bool> firstEnded{false}, staleEndSent{false};
  INT_PTR firstResult = 0;
  DialogThread twice(earlyDialog, [&] {
    earlyDialog = WndDialog(IDD_SEARCH_PROGRESS);
    firstResult = earlyDialog.Run();
    firstEnded = true;
    while (!staleEndSent) Sleep(1);
    return earlyDialog.Run();
  });
  ASSERT_NE(WaitForDialog(earlyDialog), nullptr);
  earlyDialog.End(5);
  while (!firstEnded) Sleep(1);
  earlyDialog.End(3);
  staleEndSent = true;
  HWND window = WaitForDialog(earlyDialog);
  EXPECT_NE(window, nullptr);
  Sleep(100);
  EXPECT_TRUE(IsWindow(window)) << "a stale End ended the next showing";
  earlyDialog.End(12);
  ASSERT_TRUE(twice.Join());
  EXPECT_EQ(firstResult, 5);
  EXPECT_EQ(twice.Result(), 12);
}

WndDialog busyDialog;
std::atomic<bool> handlerBusy{false};
std::atomic<bool> handlerMayReturn{false};

// Keeps the dialog's thread away from its messages, as a handler at work does.
void BusyHandler() {
  handlerBusy = true;
  while (!handlerMayReturn) Sleep(1);
}

// True once `flag` is set, false when timeoutMs pass first.
bool WaitFor(const std::atomic<bool>& flag, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!flag) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(1);
  }
  return true;
}

TEST(WndDialog, EndFromAnotherThreadDoesNotWaitForTheDialogsThread) {
  constexpr uint32_t kBusyCommand = 8;
  DialogThread shown(busyDialog, [] {
    busyDialog = WndDialog(IDD_SEARCH_PROGRESS);
    busyDialog.AddCommand(kBusyCommand, BusyHandler);
    return busyDialog.Run();
  });
  HWND window = WaitForDialog(busyDialog);
  ASSERT_NE(window, nullptr);
  PostMessageA(window, WM_COMMAND, kBusyCommand, 0);
  ASSERT_TRUE(WaitFor(handlerBusy, 10000)) << "the handler did not run";

  // Ended from a third thread, so that an End that waits cannot stop this one
  // from letting the handler return.
  std::atomic<bool> endReturned{false};
  std::thread ender([&endReturned] {
    busyDialog.End(13);
    endReturned = true;
  });
  EXPECT_TRUE(WaitFor(endReturned, 5000)) << "End waited for the dialog's thread to take messages";
  handlerMayReturn = true;
  ender.join();
  ASSERT_TRUE(shown.Join()) << "the End was lost";
  EXPECT_EQ(shown.Result(), 13);
}

WndDialog missingTemplateDialog;
WndDialog afterMissingDialog;

TEST(WndDialog, MissingTemplateLeavesTheCreationLockFree) {
  DialogThread missing(missingTemplateDialog, [] {
    missingTemplateDialog = WndDialog(999);
    return missingTemplateDialog.Run();
  });
  ASSERT_TRUE(missing.Join());
  EXPECT_EQ(missing.Result(), -1);
  EXPECT_EQ(missingTemplateDialog.DialogWindow(), nullptr);

  // The thread that held the lock is gone: another dialog must still open.
  DialogThread next(afterMissingDialog, [] {
    afterMissingDialog = WndDialog(IDD_PATCHING_PROGRESS);
    return afterMissingDialog.Run();
  });
  HWND window = WaitForDialog(afterMissingDialog);
  EXPECT_NE(window, nullptr) << "the next dialog did not open";
  afterMissingDialog.End(4);
  ASSERT_TRUE(next.Join());
  EXPECT_EQ(next.Result(), 4);
}

TEST(WndDialog, TemplateZeroAsksWhetherToGoOn) {
  const char* const kText =
      "Error in WndDialog: No Template was provide for the creation of the Dialog Box. Ok will continue the "
      "execution of the program, Cancel will throw an exception.";
  for (int button : {IDOK, IDCANCEL}) {
    std::string seen;
    std::thread player([&seen, button] {
      HWND box = uidriver::WaitForWindow(uidriver::kDialogClass, "Error in WndDialog.", 10000);
      if (box == nullptr) return;
      uidriver::ReadText(box, uidriver::kMessageBoxText, &seen);
      uidriver::Click(box, button);
    });
    bool thrown = false;
    uint32_t index = WndDialog::kNoEntry;
    try {
      WndDialog dialog(0);
      index = dialog.GetIndex();
      EXPECT_EQ(dialog.GetTemplateId(), 0);
    } catch (const NoDialogTemplateError&) {
      thrown = true;
    }
    player.join();
    EXPECT_EQ(seen, kText);
    EXPECT_EQ(thrown, button == IDCANCEL);
    EXPECT_EQ(index != WndDialog::kNoEntry, button == IDOK);
  }
}

// Pumps this thread's messages for a while; the owner window's procedure
// ends the process before that when it should.
void PumpMessages(DWORD ms) {
  const DWORD start = GetTickCount();
  MSG m;
  while (GetTickCount() - start < ms) {
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    Sleep(10);
  }
}

TEST(WndDialogDeathTest, OwnerWindowEndsTheProcessOnCloseAndEscape) {
  EXPECT_EXIT(
      {
        WndDialog dialog(IDD_SEARCH_PROGRESS);
        SendMessageA(dialog.GetOwner()->GetHandle(), WM_CLOSE, 0, 0);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        WndDialog dialog(IDD_SEARCH_PROGRESS);
        SendMessageA(dialog.GetOwner()->GetHandle(), WM_KEYDOWN, VK_ESCAPE, 1);
        PumpMessages(5000);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  // Other keys do nothing.
  EXPECT_EXIT(
      {
        WndDialog dialog(IDD_SEARCH_PROGRESS);
        SendMessageA(dialog.GetOwner()->GetHandle(), WM_KEYDOWN, VK_RETURN, 1);
        PumpMessages(300);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
