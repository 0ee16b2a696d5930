// stored.h: a message of the open base as a whole record (message_text.h):
// its header's fields and the bytes of its data fields, as export writes
// it and read --json shows it.
#ifndef ZFXUTIL_STORED_H
#define ZFXUTIL_STORED_H

#include "message_text.h"
#include "zfx.h"

// Fills *out from the header that zfx_getmsghdr read into m and the data
// fields' bytes in the data file (read under the status lock, so that no
// rebuild or freeing moves them meanwhile): true, or false when a data
// field runs past the end of the data file or cannot be read (*out then
// holds what there was).
bool read_stored(const message& m, message_text* out);

#endif
