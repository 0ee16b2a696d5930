// body.h: reading a message body from a file or standard input.
#ifndef ZFXUTIL_BODY_H
#define ZFXUTIL_BODY_H

#include <string>

// Reads the whole file (standard input for null or "-") into *out: 0, or
// EXIT_USAGE after a message.
int read_body(const char* path, std::string* out);

#endif
