#pragma once

// Pipes of the Windows implementations. Only *_win.cpp files include this
// header.
#include "platform/pipe_pair.h"

namespace kalo::platform::win {

// A one-way byte pipe whose ends are opened for overlapped I/O where asked
// (this layer's streams wait on them interruptibly) or for plain blocking
// I/O (the end a child gets: programs expect synchronous standard
// streams). Anonymous pipes cannot do overlapped I/O, so this is a named
// pipe of a unique name, one instance, local clients only, with the
// default security of this process's token. Neither end is inheritable.
std::optional<PipePair> makeBytePipe(bool overlappedRead, bool overlappedWrite);

}  // namespace kalo::platform::win
