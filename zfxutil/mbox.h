// mbox.h: messages in the mbox form that mail programs read.
//
// The file is a sequence of messages in the mboxrd form. Each is, in order
// (the names in capitals are explained below; lines end with "\n"):
//
//   From ADDRESS Tue Nov 14 22:13:20 2023          separator: the index time, UTC
//   Date: Tue, 14 Nov 2023 22:13:20 +0000           the index time
//   From: NAME <ADDRESS>                            )
//   X-Zfx-Field: 0x0004 12                          ) the header fields,
//   To: NAME <ADDRESS>                              ) in header order
//   Subject: TEXT                                   )
//   X-Zfx-Number: 12                                the message number
//   X-Zfx-Attr: 0x0010                              only when attr is not 0
//   X-Zfx-Version: 0x0110                           only when not 0x0120
//   X-Zfx-Carried: HEX                              only when a carried byte is not 0
//   X-Zfx-Data: 0x0000:120 0x0001:5                 only when needed (below)
//   MIME-Version: 1.0
//   Content-Type: text/plain; charset=UTF-8         ISO-8859-1 when the body is not UTF-8
//   Content-Transfer-Encoding: 8bit
//                                                   an empty line
//   the body, its "From " lines quoted
//                                                   an empty line
//
// Header fields. The sender (the first field of type 0x0000) is the From
// header, the recipient (the last of type 0x0030) the To header and the
// subject (the last of type 0x0060) the Subject header. Every other field
// (other types, and more fields of these three types) is an X-Zfx-Field
// header: its type as "0x" and four hex digits, then a space and its TEXT
// (nothing after the type when the field is empty). Reading makes one field
// of each From, To, Subject and X-Zfx-Field header, in the order of the
// headers, so the fields come back as they were.
//
// TEXT. Bytes that are printable ASCII (0x20 to 0x7E), neither begin nor end
// with a space, hold no two spaces in a row, no "=?" and no word over 60
// characters are written as they are. All other bytes are written as
// RFC 2047 encoded words, "=?UTF-8?B?...?=" when the bytes are valid UTF-8,
// "=?ISO-8859-1?B?...?=" when not (8-bit names show as Latin-1 in mail
// programs; the bytes come back exactly either way), each of at most 27
// bytes and never splitting a UTF-8 sequence. Every header is folded between
// its words into lines of at most 78 characters: a fold is a "\n" put
// before the space between two words, and reading removes it (the space
// between two encoded words is not part of the text).
//
// NAME in From and To is an RFC 5322 phrase: TEXT that is made only of
// letters, digits, single spaces and !#$%&'*+-/=?^_`{|}~ stands as it is;
// other printable ASCII text is a quoted string ("J. Doe", with a backslash
// before " and \; "" is the empty name); the rest is encoded words as for
// TEXT. ADDRESS is made from the name for mail programs that sort and
// thread by address: its ASCII letters and digits, with one "." for every
// run of other bytes between them, at most 32 characters ("unknown" when
// none are left), at @zfx.invalid, a domain that never exists. Reading
// ignores it.
//
// Numbers. X-Zfx-Number is decimal (0 to 4294967295); X-Zfx-Attr and
// X-Zfx-Version are "0x" and one to four hex digits; X-Zfx-Carried is the
// fixed part's 46 carried-unchanged bytes as 92 hex digits in two halves of
// 46, on two lines (reading drops the white space). The Date header
// and the separator give the index time in whole seconds.
//
// The body is the data fields' bytes one after the other, then "\n" when it
// is not empty and does not end with one. X-Zfx-Data lists the data fields
// as TYPE:LENGTH (type in hex, length in decimal bytes), separated by
// spaces, and is left out when the data fields are what reading makes of a
// body without it: none for an empty body, else one field of type 0x0000
// holding the whole body (ending with "\n"). With X-Zfx-Data, reading cuts
// the body into those fields and drops the "\n" that was added.
//
// Quoting (mboxrd): a body line that begins with "From ", or with one or
// more ">" and then "From ", gets one more ">" in front; reading takes one
// ">" off every such line, so every body comes back byte for byte. (Python's
// mailbox module takes no ">" off: it shows quoted lines with theirs.)
//
// Reading also takes mbox files that mail programs wrote: a message is
// everything from one line that begins with "From " to the next, less one
// empty line at its end; headers end at the first empty line and may be
// folded; header names are matched without regard to case; a "\r" before a
// header line's "\n" is dropped. From and To give the display name of their
// first address (the address itself when it has none), encoded words in
// Q or B form are decoded to their bytes (the charset is not converted),
// 8-bit bytes outside encoded words are taken as they stand, the first Date
// header counts (without one, the separator's date), other headers
// (Received, Message-ID, MIME and the like) are passed over, and the body is
// taken as it stands (MIME parts and transfer encodings are not undone). A
// message that lacks a sender, recipient or subject, or whose date, numbers
// or X-Zfx headers are not as above, ends the reading with one line of
// text: "line N: what is wrong".
#ifndef ZFXUTIL_MBOX_H
#define ZFXUTIL_MBOX_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "line_reader.h"
#include "message_text.h"

// The message as it stands in the file, from its "From " line to the empty
// line after its body.
std::string mbox_entry(const message_text& m);
// Writes that entry: TEXT_OK or TEXT_IO_FAILED.
int mbox_write(std::FILE* out, const message_text& m);

struct mbox_reader {
  line_reader lines;
  std::string from_line;      // the "From " line of the next message
  uint64_t from_line_number = 0;
  bool started = false;
};

void mbox_reader_init(mbox_reader* r, std::FILE* in);
// The next message: TEXT_OK, TEXT_END, TEXT_BAD_INPUT or TEXT_IO_FAILED.
int mbox_read(mbox_reader* r, message_text* out, std::string* error);

#endif
