/*
 * POSIX definition of OwnProcessId, taken from getpid.
 */
#include <unistd.h>

unsigned long OwnProcessId() { return static_cast<unsigned long>(getpid()); }
