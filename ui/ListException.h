// ListException: the exception type of the server list code, kept for the
// client program's export table, which names its assignment operator. An
// empty class; nothing throws it. No state: thread-safe.
#pragma once

#include "platform/Export.h"

class ListException {
 public:
  // Defined out of line so that the program holds and exports it.
  Z3K_EXPORT ListException& operator=(const ListException& other);
};
