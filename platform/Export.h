// Z3K_EXPORT marks a member function that the client program names in its
// export table (Windows builds); elsewhere it marks nothing. Declarations
// only: no state, nothing to synchronise.
//
// It goes on each member function rather than on the class: GCC then exports
// inline members too and nothing else, whereas on a polymorphic class it
// leaves inline members out and marks every type_info object emitted after
// the class (of other types too) for export.
#pragma once

#if defined(_WIN32)
#define Z3K_EXPORT __declspec(dllexport)
#else
#define Z3K_EXPORT
#endif
