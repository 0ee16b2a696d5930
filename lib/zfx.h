// zfx.h: the message base library.
//
// A message base is six files that share one base name: the header file
// (.ZHD), the data file (.ZDT), the index file (.ZID), the data map (.ZDA),
// the header map (.ZHA) and the history file (.ZCH). This header declares the
// records stored in those files, the in-memory message record, the constants
// of the format and every operation of the library.
//
// Records are packed and little-endian on disk and are read and written as
// they lie in memory, so the library builds only for little-endian targets.
#ifndef ZFX_H
#define ZFX_H

#include <cstdint>

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the message base records are little-endian: this target is not"
#endif
#endif

// ---------------------------------------------------------------------------
// Constants of the format

constexpr uint16_t HEADER_BLOCK_LEN = 256;   // header allocation unit
constexpr uint16_t DATA_BLOCK_LEN = 256;     // data allocation unit
constexpr uint16_t STATUS_APPEND_ONLY = 0x0002;  // base keeps no maps
constexpr uint16_t MSG_DELETED = 0x0010;     // message flag
constexpr uint16_t HF_RELAYED = 0x48;        // header field: relay marker

// Operations of zfx_fileset_stack.
constexpr int FILESET_POP = 0;
constexpr int FILESET_PUSH = 1;
constexpr int FILESET_EXCHANGE = 2;

// Storage modes of zfx_addmsg.
constexpr uint16_t STORE_FIRST_FIT = 0;
constexpr uint16_t STORE_AT_END = 1;
constexpr uint16_t STORE_APPEND_ONLY = 2;

// ---------------------------------------------------------------------------
// Records

#pragma pack(push, 1)

// At offset 0 of the header file.
struct base_header {
  char id[4];          // "ZFX\x1a"
  uint16_t version;    // 0x0120 in new bases; below 0x0110 is refused
  uint16_t length;     // 32; never checked
};

// At offset 8 of the header file.
struct base_status {
  uint32_t last_number;    // number of the most recently numbered message
  uint32_t message_count;  // entries in the index file
  uint32_t headers_start;  // header-file offset of header block 0
  uint32_t setting_a;      // carried unchanged
  uint32_t setting_b;      // carried unchanged
  uint16_t setting_c;      // carried unchanged
  uint16_t attributes;     // STATUS_APPEND_ONLY; other bits carried
};

// The fixed part of a message header.
struct msg_header {
  char id[4];              // "ZHD\x1a"
  uint8_t reserved_4[2];
  uint16_t version;        // at least 0x0110
  uint16_t length;         // header length without the zero fill
  uint16_t attr;           // MSG_DELETED; other bits carried
  uint8_t reserved_12[14];
  uint32_t index_time;     // copied into the index entry's time
  uint8_t reserved_30[2];
  uint32_t number;         // the message number
  uint8_t reserved_36[28];
  uint32_t data_offset;    // data-file offset of the first data block
  uint16_t data_field_count;
};

// One data field record; follows the fixed part.
struct data_field {
  uint16_t type;
  uint32_t offset;   // from the message's data_offset
  uint32_t length;
};

// One header field descriptor; its data follows it on disk.
struct header_field {
  uint16_t type;
  uint16_t length;
};

// One entry of the index file.
struct index_entry {
  uint16_t to_key;
  uint16_t from_key;
  uint16_t subject_key;
  uint16_t attr;
  uint32_t header_offset;
  uint32_t number;
  uint32_t time;
};

#pragma pack(pop)

static_assert(sizeof(base_header) == 8, "base_header is 8 bytes on disk");
static_assert(sizeof(base_status) == 24, "base_status is 24 bytes on disk");
static_assert(sizeof(msg_header) == 70, "msg_header is 70 bytes on disk");
static_assert(sizeof(data_field) == 10, "data_field is 10 bytes on disk");
static_assert(sizeof(header_field) == 4, "header_field is 4 bytes on disk");
static_assert(sizeof(index_entry) == 20, "index_entry is 20 bytes on disk");

struct route {
  uint16_t kind;
  char* data;
};

// A message in memory. The record owns header_fields, header_field_data,
// every buffer that header_field_data points at, and data_fields; the text,
// code and route slots are views into those buffers.
struct message {
  index_entry index;
  msg_header header;
  char* to;
  char* to_number;
  char* from;
  char* from_number;
  char* alt;
  char* alt_number;
  char* subject;
  uint16_t to_code;
  uint16_t from_code;
  uint16_t alt_code;
  route to_route;
  route from_route;
  route alt_route;
  uint16_t header_field_count;
  header_field* header_fields;
  char** header_field_data;
  data_field* data_fields;
  uint32_t index_position;
};

// ---------------------------------------------------------------------------
// Module state: the base name of the current file set, filled by the caller.

extern char zfx_file[128];

// ---------------------------------------------------------------------------
// Opening, closing, locking and status

int16_t zfx_open(int16_t retry_time);
void zfx_close();
int16_t zfx_open_da(int16_t retry_time);
int16_t zfx_open_ha(int16_t retry_time);
int16_t zfx_close_da();
int16_t zfx_close_ha();
int16_t zfx_lockzfxhdr(int16_t retry_time);
int16_t zfx_unlockzfxhdr();
int16_t zfx_getstatus(base_status* status);
int16_t zfx_putstatus(const base_status& status);
int16_t zfx_lockmsghdr(const message& msg, int16_t retry_time);
int16_t zfx_unlockmsghdr(const message& msg);

// ---------------------------------------------------------------------------
// Creation, the file-set stack and the history file

int16_t zfx_initbase(uint32_t setting_a, uint32_t setting_b, uint16_t setting_c,
                     uint16_t attributes, int16_t retry_time);
int16_t zfx_truncate_hdrfile(int16_t retry_time);
int16_t zfx_fileset_stack(int operation);
int16_t zfx_addhistory(uint32_t n, uint32_t value, int16_t retry_time);

// ---------------------------------------------------------------------------
// Reading a message header

int16_t zfx_getmsghdr(message* msg);
void zfx_releasemsg(const message& msg);
int16_t zfx_msghdrlen(const message& msg);
uint32_t zfx_msgdatlen(const message& msg);

// ---------------------------------------------------------------------------
// Writing a message header and its index entry; index lookups

int16_t zfx_putmsg(const message& msg);
int16_t zfx_writemsghdr(const message& msg);
int16_t zfx_writeidx(const message& msg);
int16_t zfx_findidx(message* msg);
int16_t zfx_lastidx(index_entry* entry);

// ---------------------------------------------------------------------------
// The data map

uint32_t zfx_datblkcount(uint32_t length);
int32_t zfx_allocdata(uint32_t length, uint16_t initial);
int32_t zfx_appenddata(uint32_t length, uint16_t initial);
int16_t zfx_freedata(uint32_t offset, uint32_t length, uint16_t amount);
int16_t zfx_adddataref(uint32_t offset, uint32_t length, uint16_t amount);
int32_t zfx_tailofdata();

// ---------------------------------------------------------------------------
// The header map and freeing a message's storage

uint32_t zfx_hdrblkcount(uint32_t length);
int32_t zfx_allochdr(uint32_t length);
int32_t zfx_appendhdr(uint32_t length);
uint32_t zfx_tailofhdrs(uint32_t start);
int16_t zfx_freehdr(uint32_t offset, uint32_t length);
int16_t zfx_freestorage(const message& msg, const base_status& status);

// ---------------------------------------------------------------------------
// Composing and adding a message

int16_t zfx_addhfield(message* msg, uint16_t type, uint16_t length, const void* data);
int16_t zfx_adddfield(message* msg, uint16_t type, uint32_t length);
int16_t zfx_addmsg(message* msg, base_status* status, uint16_t storage, int16_t retry_time);

// ---------------------------------------------------------------------------
// Durability: what survives a power cut (added with the flushes to the disk)

// Puts on the disk everything written through the open base's files: the
// data file, the maps when open, the index and the header file, in this
// order, and waits until it is there. zfx_addmsg and zfx_initbase flush what
// they promise by themselves; a program that changes headers or index
// entries in place calls this when the change must survive a power cut.
// 0 (also when no base is open), or 1 when a file could not be flushed
// (every open file is tried).
int16_t zfx_sync();

#endif  // ZFX_H
