// The server selection dialog (template 127), modal on the main thread: it
// edits SelectedServer, ProxyAddress and UseProxy. Connect returns; Cancel
// and Escape end the process with exit code 234.
#pragma once

void ShowServerSelectionDialog();
