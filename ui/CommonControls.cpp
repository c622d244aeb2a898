#include "ui/CommonControls.h"

#include <windows.h>
#include <commctrl.h>

void InitCommonControlClasses() {
  static const bool registered = [] {
    INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS};
    return InitCommonControlsEx(&classes) != FALSE;
  }();
  (void)registered;  // without them the dialog fails to show, as it would anyway
}
