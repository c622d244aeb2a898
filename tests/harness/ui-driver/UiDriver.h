// Driving the patcher's windows from a test, in-process or from another
// process of the same Wine prefix (FindWindow and window messages reach every
// process on the desktop): find a window by class and caption, read and set
// control texts, click buttons, press OK, send Escape, close by the title
// bar. Texts cross processes as WM_GETTEXT / WM_SETTEXT, which the system
// copies between them.
//
// Thread-safety: the functions keep no state; clicks and keys are posted, so
// a click that opens a modal box does not block the caller.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace uidriver {

// Dialogs and message boxes have this class.
constexpr const char* kDialogClass = "#32770";
// The id of a message box's text.
constexpr int kMessageBoxText = 0xFFFF;

// A visible top-level window of that class (null or "*": any) and exact
// caption (null: any); the first found, or null.
HWND FindVisibleWindow(const char* className, const char* caption);
// Polls until such a window is visible; null after timeoutMs.
HWND WaitForWindow(const char* className, const char* caption, DWORD timeoutMs);
// Polls until no such window is visible.
bool WaitUntilNoWindow(const char* className, const char* caption, DWORD timeoutMs);
bool WaitUntilDestroyed(HWND window, DWORD timeoutMs);

// The window's own text for id 0, else the text of its child with that id.
// false when there is no such control or it does not answer in time.
bool ReadText(HWND window, int id, std::string* text);
bool SetText(HWND window, int id, const std::string& text);

enum class Result { kDone, kNoControl, kDisabled, kTimeout };

// A click on button `id` (BM_CLICK, posted). A disabled button is refused,
// like a mouse click on it would be.
Result Click(HWND window, int id);
// Clicks a check box until it shows `checked`.
Result SetCheck(HWND window, int id, bool checked, DWORD timeoutMs);
// BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE; -1 without the control.
int CheckState(HWND window, int id);
// 1 enabled, 0 disabled, -1 without the control.
int IsEnabled(HWND window, int id);
// Presses the OK button (IDOK) and waits until the window is gone.
Result PressOk(HWND window, DWORD timeoutMs);
// The Escape key, down and up, posted to the control that has the focus in
// the window's thread (the window itself when the focus is elsewhere).
Result SendEscape(HWND window);
// The title bar's close button: WM_SYSCOMMAND SC_CLOSE.
Result CloseByTitleBar(HWND window);

// The text as UTF-8 (read as UTF-16: texts set with the wide calls, such as
// an arrow, survive).
bool ReadWideText(HWND window, int id, std::string* utf8);

// A progress bar's position and range; false without the control.
struct BarState {
  int position, low, high;
};
bool ReadBar(HWND window, int id, BarState* bar);

// How a control's text fits the control, in the dialog's font.
struct LabelFit {
  int id;
  std::string className;
  std::string text;  // UTF-8
  SIZE need;         // the text's extent, wrapped where the control wraps
  SIZE have;         // the control's client size
  bool sameLayout;   // the control has the size its template gives in that font
  bool fits;
};
// Measures every visible static text and button of a dialog of any process
// of the session. Font handles do not cross processes, so the dialog's
// template is found in its program by its controls' ids and a hidden copy
// of it, made here at the same DPI, supplies the font; `sameLayout` tells
// whether that copy came out the same size. False when no template of the
// dialog's program matches.
bool MeasureLabels(HWND dialog, std::vector<LabelFit>* labels);

std::string ClassOf(HWND window);
// "\r", "\n", "\t", "\\" and bytes outside printable ASCII as \xNN: one line.
std::string Escape(const std::string& text);

}  // namespace uidriver
