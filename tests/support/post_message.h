// post_message.h: adding a message to the open base the way a board does,
// and deleting one with its storage freed.
//
// The status lock is taken first and held from the data allocation to the
// end of zfx_addmsg: data blocks from the data map, the body in the data
// file, then the header and its index entry. Used by the robustness tests
// and by the fuzz corpus maker, so it needs nothing but the library's
// public interface.
#ifndef ZFX_POST_MESSAGE_H
#define ZFX_POST_MESSAGE_H

#include <cstdint>
#include <string>

struct post_spec {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  std::string from_number;  // header fields 0x04 and 0x34, left out when empty
  std::string to_number;
  std::string extra;        // a header field of type 0x77 (no slot takes it), when not empty
  std::string extra2;       // and one of type 0x78 after it
  uint16_t attr = 0;
  uint32_t index_time = 0;
  bool mail_mode = false;  // the keys of a mail base
  uint16_t storage = 0;    // zfx_addmsg's storage mode
};

// Where an add stopped, and the code the failing operation returned.
enum post_stage {
  POST_DONE,      // zfx_addmsg returned 0
  POST_LOCK,      // zfx_lockzfxhdr: the status lock was not had in time
  POST_OPEN_DA,   // zfx_open_da
  POST_ALLOC,     // zfx_allocdata gave -1
  POST_CLOSE_DA,  // zfx_close_da: the new entries were not written
  POST_DATA,      // zfx_writedata: the body could not be written to the data file
  POST_COMPOSE,   // zfx_addhfield or zfx_adddfield
  POST_ADD,       // zfx_addmsg returned non-zero
};

struct post_outcome {
  post_stage stage = POST_DONE;
  int code = 0;
};

// The operation that a stage names ("zfx_open_da"; "added" for POST_DONE).
const char* post_stage_name(post_stage stage);

// Whether the outcome is a time-out of a lock or an exclusive open, after
// which nothing of the base was changed.
bool post_timed_out(const post_outcome& o);

// Adds one message to the base that is open (zfx_open); the maps must not
// be open. retry_time is passed to every lock and exclusive open.
post_outcome post_message(const post_spec& p, int16_t retry_time);

// Marks message `number` (found in the index) deleted in its header and its
// entry and gives its blocks back to the maps, as `zfxutil delete --free`
// does, under the status lock, so that later adds take them again. The base
// is open; the maps must not be. "" when done, else the operation that
// failed and its code ("zfx_findidx returned 1").
std::string delete_and_free(uint32_t number);

#endif
