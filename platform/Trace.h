// Debug traces: fixed texts and printf-style lines for the system debugger
// output (OutputDebugStringA on Windows; standard error on POSIX when the
// environment variable Z3K_TRACE is set). Never shown to the player.
// Thread-safe; a formatted line is cut at 1023 characters.
//
// Many of the client's traces are fixed texts that tools and testers look
// for ("Init Func", "Woohoo on Update", "No Server in list", ...): they stay
// exactly as they are, odd spelling included. Traces added since say what
// happened in plain words.
#pragma once

namespace platform {

void Trace(const char* text);
void TraceF(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace platform
