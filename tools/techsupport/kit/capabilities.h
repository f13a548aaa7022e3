// The capabilities of a service that is not root. Such a service reads the
// files of modules of its own uid in its own process: with a capability
// left to it (say, a read capability given to its unit or left ambient by
// whoever started it), a module of that uid could name a file that the
// uid itself may not read, and have it in its bundle. A service that is
// not root therefore gives up every capability when it starts, for itself
// and for anything it starts, and reads only what its uid may.
#pragma once

namespace ts::svc {

// Clears the ambient, inheritable, permitted and effective sets and sets
// no_new_privs, so that no program started later gets any back. Throws
// std::system_error when the kernel refuses.
void drop_capabilities();

}  // namespace ts::svc
