// The running executable's own header, for code that must hand it on.
#pragma once

#include <link.h>

// The ELF header at the start of the executable's image. The executable's
// link defines the symbol (the executable_header build target), so it always
// names the executable's header, never that of a library.
extern "C" const ElfW(Ehdr) __mh_execute_header;
