// The common controls' window classes that the patcher's templates use (the
// progress bars of dialogs 108 and 124). A template naming a class that is
// not registered cannot be shown, so every way a dialog is shown calls this
// first. Any thread; the classes are registered once per process.
#pragma once

void InitCommonControlClasses();
