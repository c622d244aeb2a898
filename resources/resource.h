// Resource numbers of the patcher's dialog templates, their controls and the
// picture of the server selection dialog. Shared by the .rc file and the code.
// Controls added to the original templates take numbers from 1101 on, apart
// from the ones that other tools know.
#pragma once

// Dialog templates.
#define IDD_DOWNLOAD 108
#define IDD_SEARCH_PROGRESS 123
#define IDD_PATCHING_PROGRESS 124
#define IDD_SERVER_SELECTION 127

// Bitmap along the left edge of the server selection dialog (144 x 350, 8 bits per pixel).
#define IDB_SERVER_PICTURE 129

// Static controls without an id of their own.
#define IDC_NO_ID -1

// Download dialog (108).
#define IDC_POSTPONE 1007
#define IDC_PROGRESS_LINE 1008
#define IDC_DOWNLOAD_BAR 1101     // progress bar: the part of the file on disk
#define IDC_DOWNLOAD_STATUS 1102  // percentage, speed and time left

// Search and patching progress dialogs (123, 124): the Cancel button is IDCANCEL (2).
#define IDC_PATCHING_STEP 1103  // "57 -> 58": the versions of the patch being applied
#define IDC_PATCHING_BAR 1104   // marquee bar: the patch library reports no progress

// Server selection dialog (127); Connect is IDOK (1), Cancel is IDCANCEL (2).
#define IDC_DESCRIPTION 1006
#define IDC_WEB_BUTTON 1008
#define IDC_SERVER_LIST 1009
#define IDC_SERVER_LABEL 1010
#define IDC_PROXY_HINT 1011
#define IDC_PATCH_SERVER_LABEL 1012
#define IDC_PROXY_BOX 1013
#define IDC_PROXY_EDIT 1014
// The picture's rectangle in the template, in dialog units: the dialog keeps
// the bitmap to it where dialog units are smaller than the bitmap's pixels.
#define PICTURE_LEFT 1
#define PICTURE_TOP 1
#define PICTURE_WIDTH 72
#define PICTURE_HEIGHT 175

// Version of the program, shown in its file properties.
#define Z3K_VERSION_BINARY 1, 0, 0, 0
#define Z3K_VERSION_TEXT "1.0.0.0"
