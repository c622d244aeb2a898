// The numbers of the player's messages in "Language.Txt" that the patcher
// shows. The one table of them; the texts belong to the message file.
#pragma once

enum MessageNumber : int {
  kNoPatchServerMessage = 51,       // no patch server answered
  kServerLabelMessage = 78,         // server selection dialog: label beside the list
  kWebButtonMessage = 79,           // its web-page button
  kDefaultWebAddressMessage = 80,   // web page until a listed server is chosen
  kServerHintMessage = 81,          // text below the proxy option
  kServerDescriptionMessage = 82,   // description until a server's own replaces it
  kDownloadFailedMessage = 85,      // no download server usable, or the link failed
  kRollBackFailedMessage = 94,      // a roll-back patch failed; one number: the server's version
  kPostponeMessage = 183,           // the download dialog's "Postpone patch" button...
  kDiskSpaceMessage = kPostponeMessage,  // ...and its status line when the disk has too little room
  kProgressLineMessage = 184,       // the download dialog's progress line (name, sizes)
  kListedFileSizeMessage = 187,     // installation check: a listed file of the wrong size
};
