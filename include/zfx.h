/* zfx.h: the message base library, for C (C11) and C++ (C++17 and later).
 *
 * A message base is six files that share one base name: the header file
 * (.ZHD), the data file (.ZDT), the index file (.ZID), the data map (.ZDA),
 * the header map (.ZHA) and the history file (.ZCH). This header declares the
 * records stored in those files, the in-memory message record, the constants
 * of the format, the result codes and every operation of the library.
 * doc/format.md describes the files byte by byte.
 *
 * Every operation has C linkage. A record that an operation only reads is
 * passed by reference in C++ (const T&) and by pointer in C (const T*), which
 * is the same at the machine level; a record that it fills or changes is
 * passed by pointer in both. Results are small signed codes, 0 for success,
 * named per operation or family below; codes are per operation, and an
 * operation that passes on another's code can return overlapping codes.
 * The library prints nothing. The operations that work on "the current
 * base" (zfx_file and its open files) keep one for the whole program; a
 * program that holds several bases, or works from several threads, opens
 * a handle per base (zfx_base_open, near the end of this header).
 *
 * Records are packed and little-endian on disk and are read and written as
 * they lie in memory, so the library builds only for little-endian targets.
 */
#ifndef ZFX_H
#define ZFX_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the message base records are little-endian: this target is not"
#endif
#endif

/* What the declarations below are made of: an exported operation, a
 * constant (constexpr in C++, an enumerator in C), a record that an operation
 * only reads, and a size check. They are undefined again at the end. */
#if defined(__GNUC__) && !defined(_WIN32)
#define ZFX_API __attribute__((visibility("default")))
#else
#define ZFX_API
#endif
#ifdef __cplusplus
#define ZFX_CONSTANT(type, name, value) constexpr type name = value
#define ZFX_IN(type) const type&
#define ZFX_STATIC_ASSERT(test, text) static_assert(test, text)
#else
#define ZFX_CONSTANT(type, name, value) enum { name = value }
#define ZFX_IN(type) const type*
#define ZFX_STATIC_ASSERT(test, text) _Static_assert(test, text)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Constants of the format */

/* The ids at the start of the header file and of every message header, each
 * ZFX_ID_LEN bytes (no terminating zero on disk). */
#define ZFX_BASE_ID "ZFX\x1a"
#define ZFX_HEADER_ID "ZHD\x1a"
ZFX_CONSTANT(uint32_t, ZFX_ID_LEN, 4);

/* Versions: new bases and new message headers carry ZFX_FORMAT_VERSION; a
 * base or a header below ZFX_OLDEST_VERSION is refused. */
ZFX_CONSTANT(uint16_t, ZFX_FORMAT_VERSION, 0x0120);
ZFX_CONSTANT(uint16_t, ZFX_OLDEST_VERSION, 0x0110);

/* Allocation units: header block k is the 256 bytes at headers_start + 256 k,
 * data block k the 256 bytes at data-file offset 256 k. */
ZFX_CONSTANT(uint16_t, HEADER_BLOCK_LEN, 256);
ZFX_CONSTANT(uint16_t, DATA_BLOCK_LEN, 256);

/* Record sizes on disk (the records are declared below). */
ZFX_CONSTANT(uint32_t, ZFX_BASE_HEADER_LEN, 8);
ZFX_CONSTANT(uint32_t, ZFX_BASE_STATUS_LEN, 24);
ZFX_CONSTANT(uint32_t, ZFX_MSG_HEADER_LEN, 70);   /* also the lock region of a message header */
ZFX_CONSTANT(uint32_t, ZFX_DATA_FIELD_LEN, 10);
ZFX_CONSTANT(uint32_t, ZFX_HEADER_FIELD_LEN, 4);  /* the descriptor; its data follows it */
ZFX_CONSTANT(uint32_t, ZFX_INDEX_ENTRY_LEN, 20);

/* The status region: base_header and base_status, header-file bytes 0 to 31.
 * zfx_lockzfxhdr locks it; it is also the base header's length field and
 * the headers_start of every base that the library creates. The status
 * record lies at ZFX_STATUS_OFFSET. */
ZFX_CONSTANT(uint32_t, ZFX_STATUS_OFFSET, 8);
ZFX_CONSTANT(uint32_t, ZFX_STATUS_REGION_LEN, 32);

/* Bytes per map entry: a u16 reference count per data block, one byte per
 * header block (0 free, any other value used). */
ZFX_CONSTANT(uint32_t, ZFX_DATA_MAP_ENTRY_LEN, 2);
ZFX_CONSTANT(uint32_t, ZFX_HEADER_MAP_ENTRY_LEN, 1);

/* The longest message header, zero fill not counted: header lengths are
 * signed 16-bit counts. */
ZFX_CONSTANT(uint32_t, ZFX_HEADER_MAX, 32767);

/* The longest base name: name, point and three-letter extension fit in 127
 * characters. */
ZFX_CONSTANT(uint32_t, ZFX_NAME_MAX, 123);

/* Flags. */
ZFX_CONSTANT(uint16_t, STATUS_APPEND_ONLY, 0x0002); /* base_status.attributes: the base keeps no maps */
ZFX_CONSTANT(uint16_t, MSG_DELETED, 0x0010);        /* msg_header.attr and index_entry.attr */

/* Header field type codes. zfx_getmsghdr points the record's slot (named
 * after the code) at every field of these types; a text field's slot is a
 * string, a code or route kind takes the field's first two bytes as a
 * little-endian u16, a route points at the field's data. The first HF_FROM
 * field is the sender; a second one, and HF_RELAYED, mark a relayed message:
 * from there on the sender's code, route and number fields are passed over.
 * A readable header has HF_FROM, HF_TO and HF_SUBJECT fields. */
ZFX_CONSTANT(uint16_t, HF_FROM, 0x00);
ZFX_CONSTANT(uint16_t, HF_FROM_CODE, 0x01);
ZFX_CONSTANT(uint16_t, HF_FROM_ROUTE_KIND, 0x02);
ZFX_CONSTANT(uint16_t, HF_FROM_ROUTE, 0x03);
ZFX_CONSTANT(uint16_t, HF_FROM_NUMBER, 0x04);
ZFX_CONSTANT(uint16_t, HF_ALT, 0x20);
ZFX_CONSTANT(uint16_t, HF_ALT_CODE, 0x21);
ZFX_CONSTANT(uint16_t, HF_ALT_ROUTE_KIND, 0x22);
ZFX_CONSTANT(uint16_t, HF_ALT_ROUTE, 0x23);
ZFX_CONSTANT(uint16_t, HF_ALT_NUMBER, 0x24);
ZFX_CONSTANT(uint16_t, HF_TO, 0x30);
ZFX_CONSTANT(uint16_t, HF_TO_CODE, 0x31);
ZFX_CONSTANT(uint16_t, HF_TO_ROUTE_KIND, 0x32);
ZFX_CONSTANT(uint16_t, HF_TO_ROUTE, 0x33);
ZFX_CONSTANT(uint16_t, HF_TO_NUMBER, 0x34);
ZFX_CONSTANT(uint16_t, HF_RELAYED, 0x48);
ZFX_CONSTANT(uint16_t, HF_SUBJECT, 0x60);

/* Operations of zfx_fileset_stack. */
ZFX_CONSTANT(int, FILESET_POP, 0);
ZFX_CONSTANT(int, FILESET_PUSH, 1);
ZFX_CONSTANT(int, FILESET_EXCHANGE, 2);

/* Storage modes of zfx_addmsg: first fit in the header map (also every value
 * but 1 and 2), new blocks at the map's end, or the end of the header file
 * with no map (for a base with STATUS_APPEND_ONLY). */
ZFX_CONSTANT(uint16_t, STORE_FIRST_FIT, 0);
ZFX_CONSTANT(uint16_t, STORE_AT_END, 1);
ZFX_CONSTANT(uint16_t, STORE_APPEND_ONLY, 2);

/* Key modes of zfx_indexkeys: a sub-board (the names' CRCs) or the private
 * mail (the user numbers). Any value but ZFX_KEYS_BOARD keys as mail. */
ZFX_CONSTANT(uint16_t, ZFX_KEYS_BOARD, 0);
ZFX_CONSTANT(uint16_t, ZFX_KEYS_MAIL, 1);

/* The six files of a base, for zfx_fileext, zfx_filelen and zfx_readfile. */
typedef enum zfx_file_kind {
  ZFX_HEADER_FILE = 0,  /* .ZHD: base header, status, message headers */
  ZFX_DATA_FILE = 1,    /* .ZDT: message data in data blocks */
  ZFX_INDEX_FILE = 2,   /* .ZID: one index_entry per message, by number */
  ZFX_DATA_MAP = 3,     /* .ZDA: a reference count per data block */
  ZFX_HEADER_MAP = 4,   /* .ZHA: a byte per header block */
  ZFX_HISTORY_FILE = 5  /* .ZCH: the recorded values, oldest first */
} zfx_file_kind;
ZFX_CONSTANT(int, ZFX_FILE_KINDS, 6);

/* ---------------------------------------------------------------------------
 * Records */

#pragma pack(push, 1)

/* At offset 0 of the header file. */
typedef struct base_header {
  char id[4];        /* ZFX_BASE_ID */
  uint16_t version;  /* ZFX_FORMAT_VERSION in new bases; below ZFX_OLDEST_VERSION is refused */
  uint16_t length;   /* ZFX_STATUS_REGION_LEN; never checked */
} base_header;

/* At offset ZFX_STATUS_OFFSET of the header file. */
typedef struct base_status {
  uint32_t last_number;    /* number of the most recently numbered message */
  uint32_t message_count;  /* entries in the index file */
  uint32_t headers_start;  /* header-file offset of header block 0 */
  uint32_t setting_a;      /* carried unchanged */
  uint32_t setting_b;      /* carried unchanged */
  uint16_t setting_c;      /* carried unchanged */
  uint16_t attributes;     /* STATUS_APPEND_ONLY; other bits carried */
} base_status;

/* The fixed part of a message header. */
typedef struct msg_header {
  char id[4];              /* ZFX_HEADER_ID */
  uint8_t reserved_4[2];
  uint16_t version;        /* at least ZFX_OLDEST_VERSION */
  uint16_t length;         /* header length without the zero fill */
  uint16_t attr;           /* MSG_DELETED; other bits carried */
  uint8_t reserved_12[14];
  uint32_t index_time;     /* copied into the index entry's time */
  uint8_t reserved_30[2];
  uint32_t number;         /* the message number */
  uint8_t reserved_36[28];
  uint32_t data_offset;    /* data-file offset of the first data block */
  uint16_t data_field_count;
} msg_header;

/* One data field record; the records follow the fixed part. */
typedef struct data_field {
  uint16_t type;     /* carried, not interpreted */
  uint32_t offset;   /* from the message's data_offset */
  uint32_t length;
} data_field;

/* One header field descriptor; its data follows it on disk. */
typedef struct header_field {
  uint16_t type;     /* HF_FROM and the other codes, or any other */
  uint16_t length;
} header_field;

/* One entry of the index file. */
typedef struct index_entry {
  uint16_t to_key;
  uint16_t from_key;
  uint16_t subject_key;
  uint16_t attr;
  uint32_t header_offset;
  uint32_t number;
  uint32_t time;
} index_entry;

#pragma pack(pop)

ZFX_STATIC_ASSERT(sizeof(base_header) == ZFX_BASE_HEADER_LEN, "base_header is 8 bytes on disk");
ZFX_STATIC_ASSERT(sizeof(base_status) == ZFX_BASE_STATUS_LEN, "base_status is 24 bytes on disk");
ZFX_STATIC_ASSERT(sizeof(msg_header) == ZFX_MSG_HEADER_LEN, "msg_header is 70 bytes on disk");
ZFX_STATIC_ASSERT(sizeof(data_field) == ZFX_DATA_FIELD_LEN, "data_field is 10 bytes on disk");
ZFX_STATIC_ASSERT(sizeof(header_field) == ZFX_HEADER_FIELD_LEN, "header_field is 4 bytes on disk");
ZFX_STATIC_ASSERT(sizeof(index_entry) == ZFX_INDEX_ENTRY_LEN, "index_entry is 20 bytes on disk");
ZFX_STATIC_ASSERT(ZFX_BASE_HEADER_LEN + ZFX_BASE_STATUS_LEN == ZFX_STATUS_REGION_LEN,
                  "the status region is the base header and the status");

typedef struct route {
  uint16_t kind;
  char* data;
} route;

/* A message in memory. The record owns header_fields, header_field_data,
 * every buffer that header_field_data points at, and data_fields
 * (zfx_releasemsg frees them); the text, code and route slots are views into
 * those buffers, filled by zfx_getmsghdr. Start a new one with zfx_newmsg. */
typedef struct message {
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
} message;

/* ---------------------------------------------------------------------------
 * Module state */

/* The base name of the current file set (a path without extension, at most
 * ZFX_NAME_MAX characters), filled by the caller before zfx_open. */
ZFX_API extern char zfx_file[128];

/* ---------------------------------------------------------------------------
 * Files of the base */

/* The extension of one file of the set, without its point ("ZHD" for
 * ZFX_HEADER_FILE and so on); null for a value that names no file. */
ZFX_API const char* zfx_fileext(int file);

/* Results of zfx_filelen and zfx_readfile. */
typedef enum zfx_file_result {
  ZFX_FILE_OK = 0,
  ZFX_FILE_NOT_OPEN = 1,  /* the file is not open in this program (the maps and the history
                             file only while zfx_open_da, zfx_open_ha or zfx_open_ch holds them) */
  ZFX_FILE_FAILED = 2     /* the length could not be had, or fewer bytes than asked were read */
} zfx_file_result;

/* The length in bytes of one file of the open set, into *length.
 * ZFX_FILE_OK, ZFX_FILE_NOT_OPEN or ZFX_FILE_FAILED (*length is then 0). */
ZFX_API int16_t zfx_filelen(int file, uint64_t* length);

/* The file system that a base's header file lies on. */
typedef struct zfx_fs_info {
  char type[48]; /* as the system names it: "ext4", "nfs4", "fuse.glusterfs", "NTFS"; "" unknown */
  int network;   /* 1: served over a network, so other machines may share the base, and
                    whether they see one another's locks and writes at once is that
                    file system's to give (the library cannot tell) */
} zfx_fs_info;

/* The file system that the current base's header file lies on (the base is
 * open): ZFX_FILE_OK, ZFX_FILE_NOT_OPEN or ZFX_FILE_FAILED. */
ZFX_API int16_t zfx_fsinfo(zfx_fs_info* out);

/* Reads length bytes at offset of one file of the open set into buf, through
 * the library's own open file (where locks and sharing modes are enforced,
 * no other program could read them meanwhile); *got, when not null, is set to
 * the bytes read. ZFX_FILE_OK all were read, ZFX_FILE_NOT_OPEN, or
 * ZFX_FILE_FAILED (the file ends first, or a read failed). */
ZFX_API int16_t zfx_readfile(int file, uint64_t offset, void* buf, uint32_t length, uint32_t* got);

/* Results of zfx_access. */
typedef enum zfx_access_result {
  ZFX_ACCESS_READ_WRITE = 0,  /* open for reading and writing */
  ZFX_ACCESS_READ_ONLY = 1,   /* open for reading only: the system refused writing
                                 (zfx_oserror says why), so every write to it fails */
  ZFX_ACCESS_NOT_OPEN = -1    /* not open in this program, or names no file */
} zfx_access_result;

/* How one file of the open set is open (a zfx_file_kind). Every open of
 * the library asks for reading and writing; where the system refuses
 * writing but lets the file be read (a file that may only be read, another
 * user's, a read-only file system or medium), the file is opened for
 * reading only. The locks taken through such a file are shared (read)
 * locks, and its exclusive open (zfx_open_da, zfx_open_ha, zfx_open_ch)
 * denies writing only: they keep out every program that locks or opens to
 * change what they cover, while other readers share them. Codes:
 * zfx_access_result. */
ZFX_API int16_t zfx_access(int file);

/* What zfx_oserror returns besides the system's own error numbers. */
ZFX_CONSTANT(int32_t, ZFX_OSERROR_NONE, 0);       /* no failure to report */
ZFX_CONSTANT(int32_t, ZFX_OSERROR_AMBIGUOUS, -1); /* two files match the name equally well
                                                     without regard to letter case */
ZFX_CONSTANT(int32_t, ZFX_OSERROR_TOO_LONG, -2);  /* the name is too long (zfx_file holds more
                                                     than ZFX_NAME_MAX characters) */

/* The system's reason for the last failure of this program to open one file
 * of the base (a zfx_file_kind: by zfx_open, the exclusive opens and
 * zfx_addhistory), to open it for writing (a file open for reading only), or
 * to remove it (zfx_initbase): the system's error number (errno on POSIX
 * systems, GetLastError's code on Windows) or ZFX_OSERROR_AMBIGUOUS or
 * ZFX_OSERROR_TOO_LONG; ZFX_OSERROR_NONE once an open for reading and
 * writing succeeded, a removal found nothing to remove or succeeded, or none
 * was tried. text, when not null, receives the system's message for it in
 * UTF-8 ("Permission denied"; "" for ZFX_OSERROR_NONE), cut to cap bytes
 * with its terminating zero. The reasons are kept for the whole program,
 * not for each file set. */
ZFX_API int32_t zfx_oserror(int file, char* text, uint32_t cap);

/* Results of zfx_lookup. */
typedef enum zfx_lookup_result {
  ZFX_LOOKUP_FOUND = 0,       /* path names a file (or folder) that exists */
  ZFX_LOOKUP_MISSING = 1,     /* nothing there: path is the name an open would create */
  ZFX_LOOKUP_AMBIGUOUS = -1,  /* two entries of a folder match equally well: an open fails */
  ZFX_LOOKUP_TOO_LONG = -2    /* the path does not fit cap bytes (or the system's limit) */
} zfx_lookup_result;

/* Finds a file as every open of the library finds it, without opening or
 * creating anything: the name as given when it exists; else, on POSIX
 * systems, each component that does not exist as given is the one entry of
 * its folder that matches it without regard to letter case (the names of
 * Windows ignore case already). path receives the name to open (cap bytes,
 * with its terminating zero). Codes: zfx_lookup_result. */
ZFX_API int16_t zfx_lookup(const char* name, char* path, uint32_t cap);

/* ---------------------------------------------------------------------------
 * Opening, closing, locking and status */

/* Results of zfx_open. On failure nothing of the set stays open. */
typedef enum zfx_open_result {
  ZFX_OPEN_OK = 0,
  ZFX_OPEN_NO_DATA_FILE = 1,    /* the data file could not be opened */
  ZFX_OPEN_NO_HEADER_FILE = 2,  /* the header file could not be opened, or zfx_file holds more than
                                   ZFX_NAME_MAX characters (no file is created then) */
  ZFX_OPEN_NO_INDEX_FILE = 3,   /* the index file could not be opened */
  ZFX_OPEN_LOCKED = -1,         /* the status lock was not had within retry_time */
  ZFX_OPEN_NOT_A_BASE = -2,     /* the header file does not begin with ZFX_BASE_ID */
  ZFX_OPEN_TOO_OLD = -3,        /* the base's version is below ZFX_OLDEST_VERSION */
  ZFX_OPEN_SWITCH_PENDING = 4   /* a replacement of the base's files (zfx_replace_commit, as in
                                   zfxutil pack) is under way or was cut short: the files may be
                                   a mix of old and new ones until zfx_replace_recover has run;
                                   nothing is opened or created */
} zfx_open_result;

/* Opens the header, data and index files of the base in zfx_file, sharing
 * them with other programs (missing files are created empty), and checks a
 * header file of 8 bytes or more under the status lock. A file that the
 * system lets this program read but not write is opened for reading only
 * (zfx_access). retry_time is in seconds. Call it only while no set is
 * open. Codes: zfx_open_result; after a file could not be opened,
 * zfx_oserror gives the system's reason. */
ZFX_API int16_t zfx_open(int16_t retry_time);

/* Closes the index, header and data files; the maps and the history file
 * stay open for their user to close. Nothing happens while no set is open. */
ZFX_API void zfx_close(void);

/* Results of the exclusive opens: zfx_open_da, zfx_open_ha, zfx_open_ch. */
typedef enum zfx_exclusive_result {
  ZFX_EXCLUSIVE_OK = 0,
  ZFX_EXCLUSIVE_FAILED = -1,    /* the open failed for another reason than another opener */
  ZFX_EXCLUSIVE_IN_USE = -2,    /* another opener held the file for retry_time seconds */
  ZFX_EXCLUSIVE_NO_STREAM = -3  /* no stream could be attached (the file is closed again) */
} zfx_exclusive_result;

/* Opens the data map (zfx_open_da) or the header map (zfx_open_ha) so that
 * no other opener may have it, retrying while another one does (0 or less:
 * one attempt); a missing map is created empty. A map that may only be read
 * is opened for reading only and denies only writing (zfx_access). Codes:
 * zfx_exclusive_result; zfx_oserror gives the system's reason for
 * ZFX_EXCLUSIVE_FAILED. */
ZFX_API int16_t zfx_open_da(int16_t retry_time);
ZFX_API int16_t zfx_open_ha(int16_t retry_time);

/* Holds the history file open in the same way, until zfx_close_ch, so that
 * no program records a value meanwhile (zfx_addhistory then waits and gives
 * ZFX_HISTORY_IN_USE, in this program too). Codes: zfx_exclusive_result. */
ZFX_API int16_t zfx_open_ch(int16_t retry_time);

/* Results of zfx_close_da, zfx_close_ha and zfx_close_ch. */
typedef enum zfx_close_result {
  ZFX_CLOSE_OK = 0,        /* closed, or not open */
  ZFX_CLOSE_UNWRITTEN = 1  /* buffered entries could not be written, now or at an earlier
                              write-out; the file is closed all the same */
} zfx_close_result;

/* Writes out and closes the data map, the header map or the history file
 * when it is open. Codes: zfx_close_result. */
ZFX_API int16_t zfx_close_da(void);
ZFX_API int16_t zfx_close_ha(void);
ZFX_API int16_t zfx_close_ch(void);

/* Results of the locks. Locks belong to the open set: a region locked twice
 * through it is granted again, and one unlock gives it up. */
typedef enum zfx_lock_result {
  ZFX_LOCK_OK = 0,
  ZFX_LOCK_TIMEOUT = -1,  /* not locked within retry_time (a negative one never runs out), or
                             no base open; zfx_lockmsghdr also for a region that reaches into
                             the status region (refused at once) */
  ZFX_LOCK_NOT_HELD = -1  /* an unlock of a region not locked through this set */
} zfx_lock_result;

/* Locks the status region (zfx_lockzfxhdr) or the ZFX_MSG_HEADER_LEN bytes at
 * msg.index.header_offset (zfx_lockmsghdr), retrying without pause for
 * retry_time seconds while another program holds them; take the status lock
 * first. The unlocks give them up. Through a header file open for reading
 * only (zfx_access) the locks are shared: other readers of such a base may
 * hold them at the same time, every other lock request waits. Codes:
 * zfx_lock_result. */
ZFX_API int16_t zfx_lockzfxhdr(int16_t retry_time);
ZFX_API int16_t zfx_unlockzfxhdr(void);
ZFX_API int16_t zfx_lockmsghdr(ZFX_IN(message) msg, int16_t retry_time);
ZFX_API int16_t zfx_unlockmsghdr(ZFX_IN(message) msg);

/* Results of zfx_getstatus and zfx_putstatus. */
typedef enum zfx_status_result {
  ZFX_STATUS_OK = 0,
  ZFX_STATUS_FAILED = 1  /* fewer than 24 bytes read (the record holds what was), or not all
                            written, or the flush failed */
} zfx_status_result;

/* Reads the status from the file (never from a buffer) into *status, and
 * writes it back; neither takes the status lock, which a caller that reads,
 * changes and writes the status holds throughout. Codes: zfx_status_result. */
ZFX_API int16_t zfx_getstatus(base_status* status);
ZFX_API int16_t zfx_putstatus(ZFX_IN(base_status) status);

/* ---------------------------------------------------------------------------
 * Creation, the file-set stack and the history file */

/* Results of zfx_initbase. */
typedef enum zfx_init_result {
  ZFX_INIT_OK = 0,
  ZFX_INIT_LOCKED = 1,  /* the status lock was not had in time (asked for only when the
                           header file holds a status); nothing written */
  ZFX_INIT_FAILED = 2   /* no base open, or the base header, the status, a flush or a size
                           change could not be written (what was written stays) */
} zfx_init_result;

/* Makes the open set an empty base: the status region alone in the header
 * file (ZFX_BASE_ID, ZFX_FORMAT_VERSION, no messages, headers from
 * ZFX_STATUS_REGION_LEN, the four given values), empty data and index files;
 * the maps and the history file are deleted (close them first). A map or
 * history file that the system does not let it remove stays as it was
 * (the code does not tell): zfx_oserror gives the system's reason for each
 * of them, ZFX_OSERROR_NONE when it is gone. Codes: zfx_init_result. */
ZFX_API int16_t zfx_initbase(uint32_t setting_a, uint32_t setting_b, uint16_t setting_c,
                             uint16_t attributes, int16_t retry_time);

/* Results of zfx_truncate_hdrfile. */
typedef enum zfx_truncate_result {
  ZFX_TRUNCATE_OK = 0,
  ZFX_TRUNCATE_FAILED = -1,  /* refused for another reason than access denied, or no base open */
  ZFX_TRUNCATE_DENIED = -2   /* access stayed denied for retry_time seconds */
} zfx_truncate_result;

/* Cuts the header file to length 0. Codes: zfx_truncate_result. */
ZFX_API int16_t zfx_truncate_hdrfile(int16_t retry_time);

/* Results of zfx_fileset_stack. */
typedef enum zfx_stack_result {
  ZFX_STACK_OK = 0,
  ZFX_STACK_FULL = 1  /* a push found all four slots taken; nothing saved */
} zfx_stack_result;

/* FILESET_PUSH saves zfx_file and the open files of the current set (nothing
 * while none is open) so that another base can be opened; FILESET_EXCHANGE
 * swaps the current set with the one saved last; FILESET_POP (and any other
 * value) makes the one saved last current again without closing the one it
 * replaces. Codes: zfx_stack_result. */
ZFX_API int16_t zfx_fileset_stack(int operation);

/* Results of zfx_addhistory. */
typedef enum zfx_history_result {
  ZFX_HISTORY_RECORDED = 0,     /* recorded (the file keeps the last n values), or n is 0 */
  ZFX_HISTORY_SEEN = 1,         /* the value is among the last n already; file unchanged */
  ZFX_HISTORY_NO_FILE = -1,     /* the file could not be opened for another reason than another
                                   opener, or the base name is too long (nothing created) */
  ZFX_HISTORY_IN_USE = -2,      /* another opener held the file for retry_time seconds */
  ZFX_HISTORY_NO_MEMORY = -3,
  ZFX_HISTORY_UNREADABLE = -4,  /* its length or values could not be read; file unchanged */
  ZFX_HISTORY_UNWRITTEN = -5    /* it could not be rewritten or appended to (what was written stays) */
} zfx_history_result;

/* Records value in the history file, which keeps the last n values, unless
 * it is among them already; the file is held exclusively for the call.
 * Codes: zfx_history_result. */
ZFX_API int16_t zfx_addhistory(uint32_t n, uint32_t value, int16_t retry_time);

/* ---------------------------------------------------------------------------
 * Reading a message header */

/* Results of zfx_getmsghdr. After any code but ZFX_READ_OK the record holds
 * no buffers (its pointers and counts are cleared). */
typedef enum zfx_read_result {
  ZFX_READ_OK = 0,
  ZFX_READ_SHORT = -1,              /* fewer than 70 bytes there, or no base open */
  ZFX_READ_NOT_A_HEADER = -2,       /* the id is not ZFX_HEADER_ID */
  ZFX_READ_NO_MEMORY = -3,
  ZFX_READ_DATA_FIELD_CUT = -4,     /* a data field record is cut short */
  ZFX_READ_FIELD_CUT = -5,          /* a header field descriptor is cut short */
  ZFX_READ_FIELD_DATA_CUT = -6,     /* a header field's data is cut short */
  ZFX_READ_NO_TEXTS = -7,           /* no HF_FROM, HF_TO or HF_SUBJECT field */
  ZFX_READ_DATA_FIELDS_CUT = -8,    /* the length ends before every data field record */
  ZFX_READ_TOO_OLD = -9             /* the version is below ZFX_OLDEST_VERSION */
} zfx_read_result;

/* Reads the header at msg->index.header_offset into *msg (index and
 * index_position survive; everything else is cleared first): the fixed part,
 * the data fields and the header fields, each field's data in a buffer of
 * its own with a zero byte after it, and the slots. Lock the header around
 * the read (zfx_lockmsghdr). Codes: zfx_read_result. */
ZFX_API int16_t zfx_getmsghdr(message* msg);

/* Frees what the record owns and leaves the record as it is. */
ZFX_API void zfx_releasemsg(ZFX_IN(message) msg);

/* The header's length before its zero fill as a signed 16-bit count (a
 * header over ZFX_HEADER_MAX bytes cannot be told); zfx_full_hdrlen counts
 * it in 64 bits: 70 + 10 per data field + 4 and the data per header field. */
ZFX_API int16_t zfx_msghdrlen(ZFX_IN(message) msg);
ZFX_API uint64_t zfx_full_hdrlen(ZFX_IN(message) msg);

/* The sum of the data fields' lengths, unsigned 32-bit: the message's data
 * run from header.data_offset, which its data blocks hold. */
ZFX_API uint32_t zfx_msgdatlen(ZFX_IN(message) msg);

/* length rounded up to a whole number of 256-byte blocks (header and data
 * blocks alike): what a header takes on disk with its zero fill. */
ZFX_API uint64_t zfx_blockround(uint64_t length);

/* Where the next header may begin after the header position offset, for a
 * walk over the header file as the rebuild makes it: read is the code that
 * zfx_getmsghdr or zfx_runmsghdr gave for the header at offset into msg.
 * After ZFX_READ_OK, offset plus the header's true length (zfx_full_hdrlen,
 * also past ZFX_HEADER_MAX) rounded up to whole blocks; after any other code
 * (no header can be read there) offset + HEADER_BLOCK_LEN, and msg is not
 * looked at. Counted in 64 bits, so it never wraps: a result of 2^32 or more
 * means that no header can follow, header-file offsets being 32-bit. */
ZFX_API uint64_t zfx_nextheader(uint32_t offset, int16_t read, ZFX_IN(message) msg);

/* ---------------------------------------------------------------------------
 * Writing a message header and its index entry; index lookups */

/* Results of zfx_writemsghdr, zfx_writeidx and zfx_putmsg. */
typedef enum zfx_write_result {
  ZFX_WRITE_OK = 0,
  ZFX_WRITE_SEEK = -1,        /* the seek to the header failed, or no base open */
  ZFX_WRITE_FIXED_PART = -2,  /* the fixed part was not written */
  ZFX_WRITE_DATA_FIELD = -3,  /* a data field record was not written */
  ZFX_WRITE_FIELD = -4,       /* a header field descriptor was not written */
  ZFX_WRITE_FIELD_DATA = -5,  /* a header field's data was not written */
  ZFX_WRITE_FILL = -6,        /* the zero fill was not written, or the final flush failed */
  ZFX_WRITE_INDEX = 1         /* the index entry was not written whole, the flush failed, or it
                                 would end past the last 32-bit offset (nothing written then) */
} zfx_write_result;

/* zfx_writemsghdr writes the record's header at index.header_offset, zero
 * filled to whole blocks, from its arrays (the slots are not used);
 * zfx_writeidx writes msg.index as entry index_position; zfx_putmsg does
 * both, the header first (the index is untouched when it fails). Codes:
 * zfx_write_result. */
ZFX_API int16_t zfx_writemsghdr(ZFX_IN(message) msg);
ZFX_API int16_t zfx_writeidx(ZFX_IN(message) msg);
ZFX_API int16_t zfx_putmsg(ZFX_IN(message) msg);

/* Results of zfx_findidx. */
typedef enum zfx_find_result {
  ZFX_FIND_OK = 0,
  ZFX_FIND_NONE = 1  /* not found or not read (by number the record is unchanged) */
} zfx_find_result;

/* Reads the index entry into msg->index: by position (index_position) when
 * header.number is 0, else by number with a binary search of the ordered
 * index, which also sets index_position. Codes: zfx_find_result. */
ZFX_API int16_t zfx_findidx(message* msg);

/* Results of zfx_lastidx. */
typedef enum zfx_last_result {
  ZFX_LAST_OK = 0,
  ZFX_LAST_NONE = -1,   /* the index file is shorter than one entry (or no base open) */
  ZFX_LAST_UNREAD = -2  /* the last entry could not be read whole */
} zfx_last_result;

/* Reads the last 20 bytes of the index file into *entry. Codes:
 * zfx_last_result. */
ZFX_API int16_t zfx_lastidx(index_entry* entry);

/* ---------------------------------------------------------------------------
 * The data map and the header map
 *
 * The allocators return a byte offset counted in whole blocks, or
 * ZFX_NO_OFFSET; data offsets are data-file offsets, header offsets are
 * counted from headers_start. Open a map before its operations and close it
 * after them (the entries are written out then). */

/* What an allocator, zfx_tailofdata and zfx_tailofhdrs return instead of an
 * offset. */
ZFX_CONSTANT(int32_t, ZFX_NO_OFFSET, -1);
#ifdef __cplusplus
constexpr uint32_t ZFX_NO_TAIL = 0xFFFFFFFFu;
#else
#define ZFX_NO_TAIL ((uint32_t)0xFFFFFFFFu)
#endif

/* Data or header blocks that hold length bytes (rounded up; 0 gives 0). */
ZFX_API uint32_t zfx_datblkcount(uint32_t length);
ZFX_API uint32_t zfx_hdrblkcount(uint32_t length);

/* Takes the blocks for length bytes: the earliest free run that is long
 * enough (first fit) or else new blocks after the map's last whole entry
 * (zfx_allocdata, zfx_allochdr), or always at the map's end (zfx_appenddata,
 * zfx_appendhdr); data blocks get the count initial, header blocks 1.
 * ZFX_NO_OFFSET when the map could not be read or written, or is not open. */
ZFX_API int32_t zfx_allocdata(uint32_t length, uint16_t initial);
ZFX_API int32_t zfx_appenddata(uint32_t length, uint16_t initial);
ZFX_API int32_t zfx_allochdr(uint32_t length);
ZFX_API int32_t zfx_appendhdr(uint32_t length);

/* Where data goes on a base without maps: the data file's length rounded up
 * to whole blocks; ZFX_NO_OFFSET when it cannot be had or does not fit 32
 * bits. Like the allocators' offsets, an offset of 2 GiB or more comes back
 * negative: take it as uint32_t. */
ZFX_API int32_t zfx_tailofdata(void);

/* Where a header goes on a base without maps, counted from start (the
 * status's headers_start): 0 when the header file is shorter than start,
 * else its length past start rounded up to whole blocks; ZFX_NO_TAIL when
 * the length cannot be had. */
ZFX_API uint32_t zfx_tailofhdrs(uint32_t start);

/* Results of zfx_freedata, zfx_freehdr and zfx_freestorage. */
typedef enum zfx_free_result {
  ZFX_FREE_OK = 0,
  ZFX_FREE_SEEK = 1,        /* zfx_freedata: a seek of the data map failed, or it is not open */
  ZFX_FREE_READ = 2,        /* zfx_freedata: an entry lies past the map's end or is unreadable */
  ZFX_FREE_SEEK_BACK = 3,   /* zfx_freedata: the seek back to an entry failed */
  ZFX_FREE_WRITE = 4,       /* zfx_freedata: an entry could not be written */
  ZFX_FREE_HEADER_MAP = 1   /* zfx_freehdr: the header map could not be written, or is not open */
} zfx_free_result;

/* Lowers the counts of the data blocks of length bytes from offset by amount,
 * never below 0. Codes: zfx_free_result. */
ZFX_API int16_t zfx_freedata(uint32_t offset, uint32_t length, uint16_t amount);

/* Results of zfx_adddataref. */
typedef enum zfx_ref_result {
  ZFX_REF_OK = 0,
  ZFX_REF_READ = 1,  /* an entry lies past the map's end or is unreadable, or the map is not open */
  ZFX_REF_WRITE = 2  /* an entry could not be written (or a seek failed) */
} zfx_ref_result;

/* Raises the counts of the data blocks of length bytes from offset by amount,
 * stopping at 65,535. Codes: zfx_ref_result. */
ZFX_API int16_t zfx_adddataref(uint32_t offset, uint32_t length, uint16_t amount);

/* Marks the header blocks of length bytes from offset free; entries skipped
 * past the map's end become free too. ZFX_FREE_OK or ZFX_FREE_HEADER_MAP. */
ZFX_API int16_t zfx_freehdr(uint32_t offset, uint32_t length);

/* Gives a message's data blocks (each block of its data run lowered once)
 * and its header blocks back, with both maps open; nothing on a base with
 * STATUS_APPEND_ONLY. ZFX_FREE_OK, a code of zfx_freedata (the header blocks
 * are untouched then), or ZFX_FREE_HEADER_MAP. */
ZFX_API int16_t zfx_freestorage(ZFX_IN(message) msg, ZFX_IN(base_status) status);

/* ---------------------------------------------------------------------------
 * Composing and adding a message
 *
 * Posting a message, in order: zfx_newmsg; zfx_addhfield for HF_FROM, HF_TO,
 * HF_SUBJECT and any others; zfx_adddfield per data field; point the text
 * slots at the texts and call zfx_indexkeys; under the status lock
 * (zfx_lockzfxhdr), take the data blocks (zfx_allocdata between zfx_open_da
 * and zfx_close_da, or zfx_tailofdata on an append-only base), set
 * header.data_offset, write the data with zfx_writedata, then zfx_addmsg,
 * whose end gives the lock up; zfx_releasemsg. */

/* Prepares *msg as a new message: clears the whole record (it must hold no
 * buffers: a fresh record, or one given to zfx_releasemsg) and sets
 * header.id to ZFX_HEADER_ID, header.version to ZFX_FORMAT_VERSION and
 * header.index_time to index_time (seconds since 1970, UTC). */
ZFX_API void zfx_newmsg(message* msg, uint32_t index_time);

/* Results of zfx_addhfield. A failed call adds nothing. */
typedef enum zfx_hfield_result {
  ZFX_HFIELD_OK = 0,
  ZFX_HFIELD_NO_MEMORY = 1,         /* header_fields could not grow */
  ZFX_HFIELD_NO_MEMORY_SLOTS = 2,   /* header_field_data could not grow */
  ZFX_HFIELD_TOO_LONG = 3,          /* the header would be longer than ZFX_HEADER_MAX */
  ZFX_HFIELD_NO_MEMORY_BUFFER = 4   /* no buffer for the field's data */
} zfx_hfield_result;

/* Appends a header field of the type holding a copy of length bytes of data
 * (zeros when data is null). Codes: zfx_hfield_result. */
ZFX_API int16_t zfx_addhfield(message* msg, uint16_t type, uint16_t length, const void* data);

/* Results of zfx_adddfield. A failed call adds nothing. */
typedef enum zfx_dfield_result {
  ZFX_DFIELD_OK = 0,
  ZFX_DFIELD_NO_MEMORY = 1,
  ZFX_DFIELD_TOO_LONG = 2  /* the header would be longer than ZFX_HEADER_MAX */
} zfx_dfield_result;

/* Appends a data field of the type and length, laid right after the earlier
 * ones in the message's data run. Codes: zfx_dfield_result. */
ZFX_API int16_t zfx_adddfield(message* msg, uint16_t type, uint32_t length);

/* Results of zfx_writedata and zfx_readdata. */
typedef enum zfx_data_result {
  ZFX_DATA_OK = 0,
  ZFX_DATA_NO_FIELD = 1,  /* the record has no such data field, or no base is open */
  ZFX_DATA_OUTSIDE = 2,   /* the bytes reach past the field's length or past the last 32-bit
                             offset of the data file; nothing moved */
  ZFX_DATA_FAILED = 3     /* a seek, write or flush failed (what was written stays), or the
                             data file ends before the bytes read */
} zfx_data_result;

/* Writes length bytes from data into data field `field` of msg, from byte
 * `from` of the field on: at data-file offset header.data_offset + the
 * field's offset + from, in the blocks taken for the message; then flushes.
 * Codes: zfx_data_result. */
ZFX_API int16_t zfx_writedata(ZFX_IN(message) msg, uint16_t field, uint32_t from, const void* data,
                              uint32_t length);

/* Reads length bytes of data field `field` of msg, from byte `from` of the
 * field on, into buf; *got, when not null, is set to the bytes read.
 * Codes: zfx_data_result. */
ZFX_API int16_t zfx_readdata(ZFX_IN(message) msg, uint16_t field, uint32_t from, void* buf, uint32_t length,
                             uint32_t* got);

/* Sets msg->index's to_key, from_key and subject_key as a rebuild forms
 * them, from the text slots (zfx_getmsghdr fills them; a composing caller
 * points them at its texts; null counts as empty): subject_key is the
 * zfx_crc16 of the lower-cased subject after its leading "RE:" prefixes (and
 * the spaces after each); to_key and from_key are CRCs of the lower-cased
 * names (ZFX_KEYS_BOARD), or the low 16 bits of the decimal to_number and
 * from_number (ZFX_KEYS_MAIL; 0 when absent). Texts are keyed whole. */
ZFX_API void zfx_indexkeys(message* msg, uint16_t mode);

/* The CRC-16 of a text (generator 0x1021, register 0, bits fed from bit 7,
 * two zero bytes after the text): 0x31C3 for "123456789", 0 for "". */
ZFX_API uint16_t zfx_crc16(const char* text);

/* Results of zfx_addmsg. It also passes on the codes of zfx_open_ha
 * (ZFX_EXCLUSIVE_FAILED, _IN_USE, _NO_STREAM: nothing changed) and of
 * zfx_putmsg (zfx_write_result: the status already counts the message). */
typedef enum zfx_add_result {
  ZFX_ADD_OK = 0,
  ZFX_ADD_LOCKED = 1,            /* the status lock was not had within retry_time */
  ZFX_ADD_NO_STATUS = 2,         /* the status was not read whole; nothing changed */
  ZFX_ADD_STATUS_UNWRITTEN = 3,  /* the status could not be written; nothing else was written,
                                    the header space stays taken */
  ZFX_ADD_TOO_LONG = 4,          /* the header would be longer than ZFX_HEADER_MAX; refused before
                                    any lock */
  ZFX_ADD_UNREADABLE = 5,        /* header.id is not ZFX_HEADER_ID, header.version is below
                                    ZFX_OLDEST_VERSION, or the record lacks a sender, recipient or
                                    subject field (HF_FROM, HF_TO, HF_SUBJECT); refused before any
                                    lock */
  ZFX_ADD_BODY_NOT_ON_DISK = 6,  /* the data file (the body the caller stored) could not be put on
                                    the disk; nothing written */
  ZFX_ADD_NOT_ON_DISK = 7,       /* the message is written, but the header file could not be put on
                                    the disk: a power cut may take it */
  ZFX_ADD_NO_SPACE = -1          /* no header space: the map could not be read or written, or the
                                    header would end past 4 GiB; status unchanged */
} zfx_add_result;

/* Adds the composed message to the open base: takes the status lock, puts
 * the body the caller stored on the disk, reads the status into *status,
 * reserves header space in the storage mode, gives the message the next
 * number and index position (and the index entry its offset, time and attr),
 * writes the status, then the header (in steps, each on the disk before the
 * next, so that a power cut leaves the whole message or nothing a rebuild
 * reads) and its entry, puts the header file on the disk and gives the lock
 * up: a message added with ZFX_ADD_OK is on the disk. The caller sets
 * header.id, version and index_time (zfx_newmsg), the keys and the data
 * first. Codes: zfx_add_result. */
ZFX_API int16_t zfx_addmsg(message* msg, base_status* status, uint16_t storage, int16_t retry_time);

/* ---------------------------------------------------------------------------
 * Reading headers a run of header blocks at a time
 *
 * A program that reads many headers in file order (a listing, an audit, an
 * export) reads them a run at a time: the run's bytes come in one read under
 * one lock over the lock region of every header that may begin in them, and
 * the headers are then taken from memory, by the rules of zfx_getmsghdr.
 * The lock is given up as soon as the bytes are read: what the run holds is
 * each header as it was under its lock. */

/* The farthest a header's bytes can reach from its first byte, zero fill
 * included: data field records are read while fewer than header.length (at
 * most 65,535) bytes are walked, and the last header field that begins
 * before that point brings up to 4 + 65,535 bytes more. A run of this many
 * bytes from a header's offset holds all of it. */
ZFX_CONSTANT(uint32_t, ZFX_HEADER_REACH, 131328);

/* A run of the header file's bytes; zero it before its first use. */
typedef struct zfx_hdrrun {
  uint32_t offset;    /* header-file offset of the run's first byte */
  uint32_t length;    /* bytes of the header file the run holds */
  int at_end;         /* the header file ends after them */
  uint8_t* bytes;     /* the bytes, owned by the run: zfx_releaserun frees them */
  uint32_t capacity;  /* bytes allocated */
} zfx_hdrrun;

/* Results of zfx_readrun and zfx_runmsghdr (besides the latter's
 * zfx_read_result codes). */
typedef enum zfx_run_result {
  ZFX_RUN_OK = 0,
  ZFX_RUN_LOCKED = 10,     /* the run's lock was not had within retry_time: another program
                              holds the lock of a header in it (read that one by itself) */
  ZFX_RUN_NO_MEMORY = 11,  /* no memory for the bytes */
  ZFX_RUN_FAILED = 12,     /* no base open, an offset below the status region's end, or the
                              header file could not be read */
  ZFX_RUN_OUTSIDE = 13,    /* zfx_runmsghdr: the header does not begin in the run */
  ZFX_RUN_TOO_SHORT = 14   /* zfx_runmsghdr: the header reaches past the run's bytes while the
                              file goes on: read a run from the header's offset */
} zfx_run_result;

/* Reads up to length bytes of the header file from offset into the run (what
 * it held before goes), under one lock over [offset, offset + length +
 * ZFX_MSG_HEADER_LEN) taken with retry_time as zfx_lockmsghdr takes its own,
 * and given up again. A run of 64 KiB to 1 MiB suits most callers. offset is
 * at least ZFX_STATUS_REGION_LEN. ZFX_RUN_OK, ZFX_RUN_LOCKED, ZFX_RUN_NO_MEMORY
 * or ZFX_RUN_FAILED (the run then holds nothing). */
ZFX_API int16_t zfx_readrun(zfx_hdrrun* run, uint32_t offset, uint32_t length, int16_t retry_time);

/* zfx_getmsghdr for the header at msg->index.header_offset, taken from the
 * run's bytes instead of the file: the same record, codes and ownership
 * (release it with zfx_releasemsg after ZFX_READ_OK), or ZFX_RUN_OUTSIDE or
 * ZFX_RUN_TOO_SHORT (the record then holds no buffers: read a run of at least
 * ZFX_HEADER_REACH bytes from the header's offset). */
ZFX_API int16_t zfx_runmsghdr(const zfx_hdrrun* run, message* msg);

/* Frees the run's bytes; the run is empty again. */
ZFX_API void zfx_releaserun(zfx_hdrrun* run);

/* ---------------------------------------------------------------------------
 * A base alone, and replacing its files as one
 *
 * A program that rewrites a whole base (zfxutil pack) needs it to itself and
 * must leave, whatever stops it, the old files or the new ones, never a mix.
 * In order: zfx_open_alone; zfx_open_da and zfx_open_ha for the maps it
 * replaces; zfx_replace_recover; zfx_getstatus and the reading of the old
 * files; zfx_replace_begin, zfx_replace_write for every byte of the new
 * files; zfx_replace_commit (or zfx_replace_abandon); zfx_close.
 *
 * The new file of BASE.ZHD is BASE.~HD, and so on (~DT, ~ID, ~DA, ~HA,
 * ~CH); BASE.~SW, the switch journal, names the files being switched. The
 * switch puts every new file on the disk, then the journal, then the
 * folder; renames each new file over its old one (data file, index, data
 * map, header map, header file, history file); puts the folder on the disk
 * again; removes the journal and puts the folder on the disk once more.
 * Once the journal is on the disk the switch is made: zfx_replace_recover
 * finishes one that stopped half way and removes the new files of one that
 * never reached that point. While the journal exists zfx_open refuses the
 * base (ZFX_OPEN_SWITCH_PENDING). */

/* The switch journal's extension, without its point. */
#define ZFX_JOURNAL_EXT "~SW"

/* The extension of the new file that zfx_replace_begin makes for one file
 * of the set, without its point ("~HD" for ZFX_HEADER_FILE and so on); null
 * for a value that names no file. */
ZFX_API const char* zfx_newfileext(int file);

/* Results of zfx_open_alone: the values of zfx_open's codes, but for
 * ZFX_ALONE_IN_USE. On failure nothing of the set stays open. */
typedef enum zfx_alone_result {
  ZFX_ALONE_OK = 0,
  ZFX_ALONE_NO_DATA_FILE = 1,    /* the data file could not be opened */
  ZFX_ALONE_NO_HEADER_FILE = 2,  /* the header file could not be opened, or zfx_file holds more than
                                    ZFX_NAME_MAX characters (no file is created then) */
  ZFX_ALONE_NO_INDEX_FILE = 3,   /* the index file could not be opened */
  ZFX_ALONE_IN_USE = -1,         /* another program had one of the three files open, for
                                    retry_time seconds (0 or less: one attempt) */
  ZFX_ALONE_NOT_A_BASE = -2,     /* the header file does not begin with ZFX_BASE_ID */
  ZFX_ALONE_TOO_OLD = -3         /* the base's version is below ZFX_OLDEST_VERSION */
} zfx_alone_result;

/* Opens the header, data and index files of the base in zfx_file as
 * zfx_open does (missing files are created empty; the base header of a file
 * of 8 bytes or more is checked), but so that no other program can have any
 * of them open, retrying while one does: until zfx_close, every other open
 * of them is refused at once, zfx_open's included (a file that may only be
 * read is opened for reading and held so that nobody can write it; other
 * readers still can). A base whose switch is
 * pending is opened all the same (zfx_replace_recover comes next). Hold the
 * maps with zfx_open_da and zfx_open_ha. Codes: zfx_alone_result. */
ZFX_API int16_t zfx_open_alone(int16_t retry_time);

/* Results of zfx_replace_begin, zfx_replace_write and zfx_replace_commit. */
typedef enum zfx_replace_result {
  ZFX_REPLACE_OK = 0,
  ZFX_REPLACE_NOT_ALONE = 1,   /* the base is not open alone, no replacement is begun (or one is
                                  already, for zfx_replace_begin), or the file is not among those
                                  being replaced */
  ZFX_REPLACE_PENDING = 2,     /* zfx_replace_begin: the journal of an earlier switch is there;
                                  zfx_replace_recover first */
  ZFX_REPLACE_FAILED = 3,      /* a new file could not be created, written or put on the disk, or
                                  the journal not written: nothing is switched, the base is as it
                                  was (zfx_replace_abandon removes the new files) */
  ZFX_REPLACE_OUTSIDE = 4,     /* zfx_replace_write: the bytes would end past the last 32-bit
                                  offset; nothing written */
  ZFX_REPLACE_CUT_SHORT = 5    /* zfx_replace_commit: the switch is made, but a rename, a flush of
                                  the folder or the journal's removal failed: the files may be a
                                  mix until zfx_replace_recover finishes the switch */
} zfx_replace_result;

/* Starts new files for the files of the open set named in `files`, a mask
 * of (1 << file) for each zfx_file_kind: each is created empty beside its
 * old one (BASE.~HD for BASE.ZHD), held so that no other program can open
 * it. Codes: zfx_replace_result (ZFX_REPLACE_FAILED: nothing is left). */
ZFX_API int16_t zfx_replace_begin(uint32_t files);

/* Writes length bytes of data at offset into the new file of `file`; bytes
 * never written read as zeros, and the file ends with the last byte
 * written. Codes: zfx_replace_result. */
ZFX_API int16_t zfx_replace_write(int file, uint64_t offset, const void* data, uint32_t length);

/* Switches the base over to its new files as one (see above). Afterwards
 * the open set's header, data and index files, and the maps where they were
 * held, are the new files, held alone as before; the old ones are gone.
 * ZFX_REPLACE_OK: the switch is made and on the disk. ZFX_REPLACE_FAILED:
 * the old files are untouched (call zfx_replace_abandon).
 * ZFX_REPLACE_CUT_SHORT: see the code. Codes: zfx_replace_result. */
ZFX_API int16_t zfx_replace_commit(void);

/* Removes the new files of a replacement that was begun and not switched,
 * and forgets it; nothing once the switch has begun (the new files are then
 * zfx_replace_recover's). zfx_close does it too. */
ZFX_API void zfx_replace_abandon(void);

/* Results of zfx_replace_recover. */
typedef enum zfx_recover_result {
  ZFX_RECOVER_NONE = 0,       /* no switch was pending and no new file lay about */
  ZFX_RECOVER_FINISHED = 1,   /* a switch cut short was finished: the base holds the new files */
  ZFX_RECOVER_UNDONE = 2,     /* new files of a switch that was never made were removed: the base
                                 is as before it */
  ZFX_RECOVER_NOT_ALONE = -1, /* the base is not open alone */
  ZFX_RECOVER_FAILED = -2     /* a rename, a removal or a flush failed; the journal stays, so the
                                 next call goes on from there */
} zfx_recover_result;

/* With the base open alone: finishes a switch that its journal shows made
 * (the new files still there are renamed over the old ones, the folder put
 * on the disk, the journal removed), or removes the new files and a
 * journal that never reached the disk whole. Afterwards the open set's
 * files are those of the base as it now is. Call it after zfx_open_alone,
 * before reading the base. Codes: zfx_recover_result. */
ZFX_API int16_t zfx_replace_recover(void);

/* ---------------------------------------------------------------------------
 * Auditing and packing a base: whole operations
 *
 * The audit (zfx_check) compares the status, the index, the headers and the
 * maps with each other and with what a rebuild would make of them, reads
 * everything under the status lock and the header locks, and writes
 * nothing. The pack (zfx_pack) makes the base's files small again: it keeps
 * every live message, numbered 1, 2, 3 in the order of its old number, lays
 * the headers out back to back and the bodies after one another, and
 * switches the base over to the new files as one (zfx_replace_commit). Both
 * work on a handle (zfx_base_open) and record their failures on it
 * (zfx_last_failure: ZFX_OP_CHECK, ZFX_OP_PACK), or on a base by name
 * without a handle: zfx_check_base, which creates no file of a base that
 * lacks some, and zfx_pack_base, the one way to finish a pack that was cut
 * short (zfx_base_open refuses such a base with ZFX_E_SWITCH_PENDING). */

typedef struct zfx_base zfx_base;
typedef struct zfx_options zfx_options;

/* Which index keys count as right (zfx_check) or are given to the new index
 * (zfx_pack). */
ZFX_CONSTANT(int, ZFX_KEYS_FOUND, 0);    /* check: either kind is right; pack: the kind that the old
                                            index holds (ZFX_E_KEYS_MIXED when it holds both) */
ZFX_CONSTANT(int, ZFX_KEYS_OF_BOARD, 1); /* those of a sub-board (ZFX_KEYS_BOARD) */
ZFX_CONSTANT(int, ZFX_KEYS_OF_MAIL, 2);  /* those of a mail base (ZFX_KEYS_MAIL) */

/* What the audit finds, one kind per problem. The text of each names it
 * fully; the record's fields say what it concerns where the kind has it. */
typedef enum zfx_finding_kind {
  ZFX_FINDING_FILE_MISSING = 1,        /* zfx_check_base: the data or index file (file) is missing */
  ZFX_FINDING_NO_STATUS = 2,           /* the header file is shorter than the status region (offset:
                                          its length): no status, and no rebuild */
  ZFX_FINDING_HEADERS_IN_STATUS = 3,   /* headers_start (offset) lies inside the status region */
  ZFX_FINDING_PARTIAL_ENTRY = 4,       /* the index ends in a partial entry (offset: where it begins) */
  ZFX_FINDING_COUNT = 5,               /* the status's message count is not the index's entries */
  ZFX_FINDING_LAST_NUMBER = 6,         /* the status's last number is below a number in the index */
  ZFX_FINDING_ENTRY_UNREAD = 7,        /* an index entry cannot be read; the rest is not checked */
  ZFX_FINDING_OUT_OF_ORDER = 8,        /* an entry's number does not follow the one before it */
  ZFX_FINDING_ENTRY_NOWHERE = 9,       /* an entry points where no header can lie */
  ZFX_FINDING_ENTRY_LOCKED = 10,       /* another program held the lock of an entry's header */
  ZFX_FINDING_ENTRY_UNREADABLE = 11,   /* a live entry's header cannot be read */
  ZFX_FINDING_ENTRY_OTHER = 12,        /* a live entry's header holds another message */
  ZFX_FINDING_ENTRY_DISAGREES = 13,    /* an entry's flags, time or keys are not its header's */
  ZFX_FINDING_ENTRY_TWICE = 14,        /* a second entry for one header */
  ZFX_FINDING_HEADER_LOCKED = 15,      /* another program held the lock of a header */
  ZFX_FINDING_NOT_INDEXED = 16,        /* a live header that no entry agrees with */
  ZFX_FINDING_ENTRY_INSIDE = 17,       /* an entry points inside another header, where a rebuild never
                                          looks */
  ZFX_FINDING_DATA_PAST_END = 18,      /* a live message's data reaches past the data file's end */
  ZFX_FINDING_MAPS_NOT_COMPARED = 19,  /* a note, no problem: some header could not be read, so the
                                          maps were not compared */
  ZFX_FINDING_AT_RISK = 20,            /* map blocks used but marked free (file: the map) */
  ZFX_FINDING_SPACE_LOST = 21,         /* map blocks marked used but unused (file: the map) */
  ZFX_FINDING_PARTIAL_MAP_ENTRY = 22,  /* the data map ends in a partial entry */
  ZFX_FINDING_COUNT_LOW = 23,          /* a data block counts fewer users than the live messages on it */
  ZFX_FINDING_COUNT_HIGH = 24          /* a data block counts more users than the messages on it */
} zfx_finding_kind;

/* The entry of a finding that concerns no index entry. */
#define ZFX_NO_ENTRY 0xFFFFFFFFu

/* One finding of the audit. */
typedef struct zfx_finding {
  int16_t kind;      /* a zfx_finding_kind */
  int16_t file;      /* the file it lies in (a zfx_file_kind) */
  int problem;       /* 1: a problem; 0: a note (ZFX_FINDING_MAPS_NOT_COMPARED) */
  int repairable;    /* a problem that a rebuild (reknit, zfxutil rebuild) leaves no trace of */
  uint32_t entry;    /* the index entry (its position from 0) it concerns, or ZFX_NO_ENTRY */
  uint32_t number;   /* the message number it concerns, or 0 */
  uint64_t offset;   /* the offset it names: of a header in the header file, of a map finding's
                        first block in the header or data file, or as its kind says; else 0 */
  uint32_t block;    /* map findings: the first block and how many (blocks; 0 for the others) */
  uint32_t blocks;
  const char* text;  /* the line that zfxutil check prints for it, without a newline ("index:
                        entry 3 (message 4) disagrees with its header at offset 0x000320: keys") */
} zfx_finding;

/* How the audit runs. Zero it for the defaults. */
typedef struct zfx_check_options {
  int keys;  /* ZFX_KEYS_FOUND (either kind), ZFX_KEYS_OF_BOARD or ZFX_KEYS_OF_MAIL */
  /* When not null, each finding is handed to found as it is made (its text
   * lasts for the call) instead of kept in the report: the audit of a badly
   * damaged base then takes no memory for them. */
  void (*found)(void* context, const zfx_finding* finding);
  void* context;
} zfx_check_options;

/* What the audit found. The base is clean when problems is 0. */
typedef struct zfx_check_report {
  base_status status;      /* the status it read (zeros when none was read) */
  uint32_t entries;        /* index entries read */
  uint32_t live;           /* live and deleted headers found in the header file */
  uint32_t deleted;
  uint32_t problems;       /* findings that are problems */
  uint32_t repairable;     /* of them, those that a rebuild repairs */
  zfx_finding* findings;   /* in the order found (null with options->found); owned:
                              zfx_check_release */
  uint32_t finding_count;  /* findings made, notes included (also with options->found) */
} zfx_check_report;

/* Audits the base of the handle, under the status lock held throughout
 * (the maps that exist are held too, opened exclusively but never created;
 * the headers are read under their locks, a run of header blocks at a
 * time), waiting for each lock as long as the handle's retry time. Nothing
 * is written. ZFX_OK and *report filled (also when it finds problems: a
 * header whose lock another program held is a finding), or ZFX_E_ARGUMENT,
 * ZFX_E_LOCKED (the status lock), ZFX_E_DAMAGED (the header file holds no
 * status), ZFX_E_IN_USE (a map held by another program), ZFX_E_IO or
 * ZFX_E_NO_MEMORY; *report then holds no findings. */
ZFX_API int16_t zfx_check(zfx_base* base, const zfx_check_options* options, zfx_check_report* report);

/* zfx_check on the base of that name, opened for the audit and closed
 * again (options as zfx_base_open's; null for the defaults), creating
 * nothing: a base whose data or index file is missing is not opened, its
 * missing files are the findings (and a header file shorter than the
 * status region). ZFX_E_NO_BASE when the header file is missing; the codes
 * of zfx_base_open and zfx_check; zfx_last_failure(NULL) says what failed,
 * as after a failed zfx_base_open. */
ZFX_API int16_t zfx_check_base(const char* name, const zfx_options* options,
                               const zfx_check_options* check, zfx_check_report* report);

/* Frees the findings of a report; the report is empty afterwards. */
ZFX_API void zfx_check_release(zfx_check_report* report);

/* The name of a finding kind ("ZFX_FINDING_AT_RISK"); null for a value
 * that names none. */
ZFX_API const char* zfx_finding_name(int kind);

/* The stages of a pack, for its progress. */
ZFX_CONSTANT(int, ZFX_PACK_READING_HEADERS, 1); /* done and total: bytes of the header file */
ZFX_CONSTANT(int, ZFX_PACK_WRITING_HEADERS, 2); /* messages */
ZFX_CONSTANT(int, ZFX_PACK_COPYING_BODIES, 3);  /* messages */

/* How the pack runs. Zero it for the defaults. */
typedef struct zfx_pack_options {
  int keys;              /* ZFX_KEYS_FOUND (as the old index is keyed), ZFX_KEYS_OF_BOARD or _OF_MAIL */
  uint32_t write_bytes;  /* the new files are written this many bytes at a time; 0: 1 MiB */
  /* When not null, called once after the new files are written and before
   * the switch with the old number of each message kept: old_numbers[i] is
   * the old number of the message numbered i + 1 now. A program that keeps
   * the numbers (a number map) puts them on the disk before it returns 0,
   * so that a switch that is made always has them; any other value stops
   * the pack with ZFX_E_STOPPED and nothing changed. */
  int (*number_map)(void* context, const uint32_t* old_numbers, uint32_t count);
  /* When not null, called as each stage begins (done 0), as it goes on, and
   * once as it ends (done == total). */
  void (*progress)(void* context, int stage, uint64_t done, uint64_t total);
  void* context;
} zfx_pack_options;

/* What the pack did, and, for some refusals, why. */
typedef struct zfx_pack_result {
  int16_t recovered;     /* what an earlier pack cut short left: ZFX_RECOVER_NONE, ZFX_RECOVER_UNDONE
                            (its new files removed, then this pack ran), or ZFX_RECOVER_FINISHED (its
                            switch finished: the base is packed, and nothing more was done) */
  uint16_t key_mode;     /* the new index's keys: ZFX_KEYS_BOARD or ZFX_KEYS_MAIL */
  uint32_t kept;         /* live messages kept, numbered 1 to kept */
  uint32_t deleted;      /* deleted headers left out */
  uint32_t unreadable;   /* header blocks left out where no readable header lies */
  uint32_t files;        /* the files replaced: a mask of (1 << zfx_file_kind) */
  base_status status;    /* the status of the base before the pack (zeros when none was read) */
  uint64_t before[ZFX_FILE_KINDS];  /* each replaced file's length before and after */
  uint64_t after[ZFX_FILE_KINDS];
  /* ZFX_E_DATA_PAST_END: the message (its old number and header offset) and
   * where its data ends (before[ZFX_DATA_FILE] is the data file's length). */
  uint32_t cut_number;
  uint32_t cut_offset;
  uint64_t cut_end;
  /* ZFX_E_KEYS_MIXED: index entries that agree with their headers with only
   * a sub-board's keys, and with only a mail base's. */
  uint32_t board_entries;
  uint32_t mail_entries;
} zfx_pack_result;

/* Packs the base of the handle. The pack needs the base to itself: it
 * closes the handle's files, opens them alone (zfx_open_alone: refused with
 * ZFX_E_IN_USE while another program, or another handle, has any of them
 * open, after the handle's retry time), holds the maps that exist, finishes
 * or undoes what a pack cut short left (result->recovered), packs, and
 * opens the files again as zfx_base_open does, whatever happened. The new
 * files are written beside the old ones (BASE.~HD and so on) and switched
 * in as one: a kill or a power cut at any point leaves the old base or the
 * packed one once the next pack has run. A packed base is what a rebuild
 * makes of it. ZFX_OK and *result filled; ZFX_E_READ_ONLY (a read-only
 * handle, or a file that may only be read), ZFX_E_IN_USE, ZFX_E_DAMAGED (no
 * status, or headers_start inside the status region), ZFX_E_DATA_PAST_END,
 * ZFX_E_KEYS_MIXED, ZFX_E_TOO_BIG, ZFX_E_STOPPED, ZFX_E_NO_MEMORY and
 * ZFX_E_IO (a new file not created, written or put on the disk: its step
 * says which) change nothing; ZFX_E_SWITCH_PENDING (the switch was cut
 * short, or an earlier one could not be finished or undone: pack again; the
 * base is refused to others until then). Should the files not open again
 * afterwards (another program holds the status lock for the retry time),
 * the code is zfx_base_open's, with step ZFX_OP_OPEN, whatever the pack did
 * (*result says it), and the handle holds no file: close it. */
ZFX_API int16_t zfx_pack(zfx_base* base, const zfx_pack_options* options, zfx_pack_result* result);

/* zfx_pack on the base of that name, opened alone for the pack and closed
 * again (options as zfx_base_open's; null for the defaults); also a base
 * whose switch is pending, which no handle can open. A base whose header,
 * data or index file is missing is refused with ZFX_E_NO_BASE (the
 * failure's file says which), nothing created. Codes: zfx_pack's, and
 * zfx_base_open's (with step ZFX_OP_OPEN_ALONE); zfx_last_failure(NULL)
 * says what failed. */
ZFX_API int16_t zfx_pack_base(const char* name, const zfx_options* options, const zfx_pack_options* pack,
                              zfx_pack_result* result);

/* ---------------------------------------------------------------------------
 * What survives a power cut */

/* Puts on the disk everything written through the open base's files: the
 * data file, the maps when open, the index and the header file, in this
 * order, and waits until it is there. zfx_addmsg and zfx_initbase flush what
 * they promise by themselves; a program that changes headers or index
 * entries in place calls this when the change must survive a power cut.
 * ZFX_SYNC_OK (also when no base is open), or ZFX_SYNC_FAILED when a file
 * could not be put on the disk (every open file is tried). */
typedef enum zfx_sync_result { ZFX_SYNC_OK = 0, ZFX_SYNC_FAILED = 1 } zfx_sync_result;
ZFX_API int16_t zfx_sync(void);

/* ---------------------------------------------------------------------------
 * A base's handle: whole operations
 *
 * A program holds one zfx_base per open base and calls whole operations on
 * it: each takes the locks that every program sharing the base must take,
 * and leaves on failure the state its description names. Several handles
 * may be open at once, on one base or on several; each is used by one
 * thread at a time, and different handles may be used from different
 * threads at the same time. Two handles on one base lock against each
 * other as two programs do. The operations above (the current base) keep
 * one handle of their own and are not affected by these.
 *
 * Posting, reading and deleting a message:
 *
 *   zfx_base* base;
 *   if (zfx_base_open("BOARD", NULL, &base) != ZFX_OK) ...;
 *   zfx_post_fields post = {0};
 *   post.from = "Ann"; post.to = "All"; post.subject = "Hello";
 *   post.body = "Hi there."; post.body_length = 9;
 *   uint32_t number;
 *   if (zfx_post(base, &post, &number) != ZFX_OK) ...;
 *   zfx_msg m;
 *   if (zfx_read(base, number, &m) == ZFX_OK) { ... m.record.subject, m.body ...; zfx_msg_release(&m); }
 *   zfx_delete(base, number, 1);
 *   zfx_base_close(base);
 *
 * After a failed operation, zfx_last_failure(base) says what failed. */

typedef struct zfx_base zfx_base;

/* Results of the handle's operations. Their values are their own: no other
 * operation of the library returns them, so zfx_code_name names them
 * whatever operation is given. */
typedef enum zfx_code {
  ZFX_OK = 0,
  ZFX_END = 200,              /* zfx_cursor_next: no message after the last one */
  ZFX_E_ARGUMENT = -200,      /* a null handle or record, or an option out of range */
  ZFX_E_NAME = -201,          /* the base name is empty or longer than ZFX_NAME_MAX; nothing created */
  ZFX_E_NO_BASE = -202,       /* zfx_base_open: no header file of that name (create not asked);
                                 nothing created */
  ZFX_E_EXISTS = -203,        /* zfx_base_create: a base of that name is there (force not asked) */
  ZFX_E_NOT_A_BASE = -204,    /* the header file does not begin with ZFX_BASE_ID */
  ZFX_E_TOO_OLD = -205,       /* the base's version is below ZFX_OLDEST_VERSION */
  ZFX_E_SWITCH_PENDING = -206,/* a switch of the base's files is pending (zfxutil pack's recovery) */
  ZFX_E_LOCKED = -207,        /* the status lock or a header's lock was not had within the retry time */
  ZFX_E_IN_USE = -208,        /* a map, the history file or the base alone was held by another
                                 program for the retry time */
  ZFX_E_READ_ONLY = -209,     /* the handle was opened read-only, or a file of the base may only be
                                 read: the change was refused before anything was changed */
  ZFX_E_IO = -210,            /* a file could not be opened, read or written */
  ZFX_E_NOT_ON_DISK = -211,   /* the change is written but could not be put on the disk: a power cut
                                 may take it */
  ZFX_E_NO_MEMORY = -212,
  ZFX_E_NO_MESSAGE = -213,    /* no message of that number in the index */
  ZFX_E_UNREADABLE = -214,    /* the message's header cannot be read, or is another message's */
  ZFX_E_INVALID = -215,       /* zfx_post: a message without sender, recipient or subject, or a record
                                 that no reader would take; nothing changed */
  ZFX_E_TOO_LONG = -216,      /* zfx_post: the header would be longer than ZFX_HEADER_MAX */
  ZFX_E_NO_SPACE = -217,      /* zfx_post: no header or data space below 4 GiB */
  ZFX_E_CHANGED = -218,       /* zfx_cursor_next: the base was rebuilt or packed since the cursor
                                 began (its numbers are no longer the ones it walked) */
  ZFX_E_DELETED = -219,       /* zfx_read, zfx_delete: the message is deleted */
  ZFX_E_DAMAGED = -220,       /* the header file holds no whole status (zfx_pack: or it says that
                                 headers start inside the status region); a read of it that the
                                 system failed is ZFX_E_IO */
  ZFX_E_INCOMPLETE = -221,    /* zfx_rebuild: the run went through, but a header, the status, a map or
                                 the renumbering could not be written whole: run it again; zfx_purge:
                                 a message that matched stays (its header was locked elsewhere, or
                                 could not be marked) */
  ZFX_E_DATA_PAST_END = -230, /* zfx_pack: a live message's data reaches past the end of the data file:
                                 the pack keeps every body whole and cannot keep this one */
  ZFX_E_KEYS_MIXED = -231,    /* zfx_pack: the index holds the keys of a sub-board and of a mail base:
                                 say which (zfx_pack_options.keys) */
  ZFX_E_TOO_BIG = -232,       /* zfx_pack: the packed data file would reach past 4 GiB (messages share
                                 data blocks in ways the pack cannot share) */
  ZFX_E_STOPPED = -233        /* zfx_pack: the caller's number_map returned non-zero */
} zfx_code;

/* How a base is opened and created. Start from zfx_options_default. */
typedef struct zfx_options {
  int16_t retry_time;   /* seconds to wait for a lock or an exclusive open; default 10 */
  uint16_t key_mode;    /* the index keys posts and rebuilds make: ZFX_KEYS_BOARD (default) or
                           ZFX_KEYS_MAIL */
  int read_only;        /* every change is refused with ZFX_E_READ_ONLY; nothing is created */
  int create;           /* zfx_base_open: a base that is not there is created (zfx_base_create) */
  int force;            /* zfx_base_create: a base that is there is made empty */
  uint16_t attributes;  /* zfx_base_create: the new status's attributes (STATUS_APPEND_ONLY) */
  int open_missing;     /* zfx_base_open (create not asked), for zfx_rebuild: the header, data and
                           index files are opened as zfx_open opens them, those that are missing
                           created empty, instead of the base being refused (ZFX_E_NO_BASE). What the
                           open created goes again, where still empty, when the open fails, and when
                           the handle is closed unless a zfx_rebuild on it changed the base. Not with
                           read_only (ZFX_E_ARGUMENT) */
} zfx_options;

/* The defaults: 10 seconds, board keys, read and write, nothing created. */
ZFX_API void zfx_options_default(zfx_options* options);

/* Opens the base of that name (a path without extension): its header, data
 * and index files, shared with other programs, the base header checked
 * under the status lock. options may be null (the defaults). A base whose
 * header file is missing is refused with ZFX_E_NO_BASE and nothing is
 * created, unless options->create or options->open_missing asks for it
 * otherwise. A base whose files may only
 * be read is opened for reading. ZFX_OK and *out set, or a zfx_code (*out
 * null, nothing left open; zfx_last_failure(NULL) says what failed; a
 * create asked for answers as zfx_base_create). Close it with
 * zfx_base_close. */
ZFX_API int16_t zfx_base_open(const char* name, const zfx_options* options, zfx_base** out);

/* Creates an empty base of that name and opens it: ZFX_E_EXISTS when its
 * header file is there already (unless options->force: the base is made
 * empty, its messages lost). A create that fails leaves no file of the base
 * behind that it made. ZFX_OK and *out set, or a zfx_code. One failure
 * leaves the base made: a map or the history file of the old base that the
 * system does not let it remove gives ZFX_E_IO with *out set all the same
 * (the base is empty and open; zfx_last_failure names the first such file
 * and the system's reason; close the handle as after ZFX_OK). */
ZFX_API int16_t zfx_base_create(const char* name, const zfx_options* options, zfx_base** out);

/* Closes the handle and everything it holds open. ZFX_OK, or ZFX_E_IO when
 * buffered map entries could not be written (closed all the same). A null
 * handle is ZFX_OK. */
ZFX_API int16_t zfx_base_close(zfx_base* base);

/* Sets the key mode of the handle's later posts and rebuilds
 * (ZFX_KEYS_BOARD or ZFX_KEYS_MAIL), as options->key_mode does at opening. */
ZFX_API void zfx_base_keys(zfx_base* base, uint16_t key_mode);

/* Sets how long the handle's later operations retry a lock or an exclusive
 * open, in seconds, as options->retry_time does at opening. */
ZFX_API void zfx_base_retry(zfx_base* base, int16_t retry_time);

/* The base name the handle was opened with. */
ZFX_API const char* zfx_base_name(const zfx_base* base);

/* Reads the status under the status lock into *status. ZFX_OK, ZFX_E_LOCKED
 * or ZFX_E_DAMAGED. */
ZFX_API int16_t zfx_base_status(zfx_base* base, base_status* status);

/* The file system of the base's header file: ZFX_OK, or ZFX_E_IO. */
ZFX_API int16_t zfx_base_fs(zfx_base* base, zfx_fs_info* out);

/* zfx_access and zfx_oserror for a file of the handle's base (the header,
 * data and index files, open while the handle is): whether it was opened
 * for reading only, and the system's reason. */
ZFX_API int16_t zfx_base_access(zfx_base* base, int file);
ZFX_API int32_t zfx_base_oserror(zfx_base* base, int file, char* text, uint32_t cap);

/* A message to post: the sender, recipient and subject (required), the user
 * numbers that mail keys are made of (optional), the body, and the index
 * time (0: now) and attributes. */
typedef struct zfx_post_fields {
  const char* from;
  const char* to;
  const char* subject;
  const char* from_number;  /* HF_FROM_NUMBER, when not null */
  const char* to_number;    /* HF_TO_NUMBER, when not null */
  const void* body;         /* one data field of body_length bytes (none when 0) */
  uint32_t body_length;
  uint32_t index_time;      /* 0: the time of posting */
  uint16_t attr;
} zfx_post_fields;

/* Posts a message: composes its header, takes its data and header blocks
 * under the status lock, writes the body, the header and the index entry
 * with keys made from the header's fields as a rebuild makes them (the
 * handle's key mode), and puts it all on the disk. *number, when not null,
 * receives the message's number. A post that is refused (ZFX_E_INVALID,
 * ZFX_E_TOO_LONG, ZFX_E_READ_ONLY, ZFX_E_LOCKED, ZFX_E_IN_USE, ZFX_E_DAMAGED)
 * changes nothing and takes no block; ZFX_E_NOT_ON_DISK means it is
 * written but perhaps not on the disk. Codes: zfx_code. */
ZFX_API int16_t zfx_post(zfx_base* base, const zfx_post_fields* fields, uint32_t* number);

/* Posts a message composed with zfx_newmsg, zfx_addhfield and zfx_adddfield
 * (any fields): field_data[i] holds the bytes of data field i (null for an
 * empty one). The keys come from the record's header fields, as zfx_post's;
 * the slots need not be set. The record is left as zfx_addmsg leaves it
 * (number, index entry). Codes: as zfx_post. */
ZFX_API int16_t zfx_post_record(zfx_base* base, message* msg, const void* const* field_data, uint32_t* number);

/* Posts count messages as one batch, in order, under one hold of the
 * status lock and both maps, with one set of flushes for all of them: the
 * files are the same as after posting the messages one by one with
 * zfx_post (the same numbers, blocks and bytes), a batch that returns
 * ZFX_OK is on the disk whole, and after a power cut during it each of its
 * messages is whole or absent. numbers (count of them; may be null)
 * receives each message's number, or 0 for one that is not in the base;
 * *posted (may be null) how many are in. A message that is refused or
 * whose blocks cannot be had ends the batch there, and its code is the
 * batch's: the messages before it are in, it and those after it are not.
 * A failure while the headers are written (ZFX_E_IO) leaves in exactly
 * those with a number; ZFX_E_NOT_ON_DISK: all are written, perhaps not on
 * the disk. Codes: as zfx_post. */
ZFX_API int16_t zfx_post_many(zfx_base* base, const zfx_post_fields* messages, size_t count, uint32_t* numbers,
                              size_t* posted);

/* The same for records composed as zfx_post_record's: records[i] with the
 * bytes of its data fields in field_data[i] (field_data may be null when
 * no record has data). */
ZFX_API int16_t zfx_post_records(zfx_base* base, message* records, const void* const* const* field_data, size_t count,
                                 uint32_t* numbers, size_t* posted);

/* A message read whole: the record with its header fields and slots, and
 * its data (every data field's bytes in order) with a zero byte after it. */
typedef struct zfx_msg {
  message record;
  uint8_t* body;         /* body_length bytes and a zero byte; owned: zfx_msg_release */
  uint32_t body_length;
} zfx_msg;

/* Reads message `number` (found in the index) under its header's lock:
 * header, fields and body. A deleted message is read too (its
 * record.index.attr has MSG_DELETED). ZFX_OK (release it with
 * zfx_msg_release), ZFX_E_NO_MESSAGE, ZFX_E_DELETED (the message was
 * deleted and its header block reused by a later post: it is gone),
 * ZFX_E_UNREADABLE (a live entry whose header cannot be read, is another
 * message's, or whose body lies past the end of the data file),
 * ZFX_E_LOCKED, ZFX_E_IO or ZFX_E_NO_MEMORY; *out then holds nothing. */
ZFX_API int16_t zfx_read(zfx_base* base, uint32_t number, zfx_msg* out);

/* Frees what a read message holds; it is empty afterwards. */
ZFX_API void zfx_msg_release(zfx_msg* msg);

/* Deletes message `number`: marks its header and its index entry deleted,
 * under the status lock and its header's lock, and with free_storage gives
 * its data and header blocks back to the maps, so that later posts reuse
 * them; then puts the change on the disk. ZFX_OK, ZFX_E_NO_MESSAGE,
 * ZFX_E_DELETED (deleted already: nothing changed), ZFX_E_UNREADABLE,
 * ZFX_E_READ_ONLY, ZFX_E_LOCKED, ZFX_E_IN_USE, ZFX_E_IO or ZFX_E_NOT_ON_DISK.
 * Codes: zfx_code. */
ZFX_API int16_t zfx_delete(zfx_base* base, uint32_t number, int free_storage);

/* A walk over the index in its order. It holds no lock between steps: each
 * step reads a batch of entries and their headers under the status lock. */
typedef struct zfx_cursor zfx_cursor;

/* What a cursor gives: ZFX_CURSOR_LIVE passes over deleted messages (and
 * entries whose header block was reused: those messages are deleted);
 * ZFX_CURSOR_BODIES reads each message's body too. */
ZFX_CONSTANT(uint32_t, ZFX_CURSOR_LIVE, 1);
ZFX_CONSTANT(uint32_t, ZFX_CURSOR_BODIES, 2);

/* Starts a walk from the first entry. ZFX_OK and *out set, ZFX_E_ARGUMENT
 * or ZFX_E_NO_MEMORY. */
ZFX_API int16_t zfx_cursor_open(zfx_base* base, uint32_t flags, zfx_cursor** out);

/* The next message into *out (release it with zfx_msg_release): ZFX_OK,
 * ZFX_END after the last one, or ZFX_E_CHANGED when the base was rebuilt or
 * packed meanwhile (the walk cannot go on: no message is passed over
 * silently), ZFX_E_UNREADABLE for a live entry whose header cannot be read
 * (the next call goes on after it), ZFX_E_LOCKED, ZFX_E_IO or
 * ZFX_E_NO_MEMORY (the next call tries the same entry again). After a
 * failure out->record.index is the entry it concerns. A deleted entry
 * whose header block a later post took comes as the entry alone (no
 * fields, no body). */
ZFX_API int16_t zfx_cursor_next(zfx_cursor* cursor, zfx_msg* out);

/* Ends the walk. */
ZFX_API void zfx_cursor_close(zfx_cursor* cursor);

/* How zfx_rebuild runs; all zero (or a null pointer) is file order, no
 * listing and no numbers handed on. */
typedef struct zfx_rebuild_options {
  /* Numbers the messages in the order of their old numbers instead of file
   * order (ties, and old numbers that are 0 or above the status's last
   * number, by file order): a second pass over the rebuilt base renumbers
   * the headers and puts the index in number order. It holds a table of
   * every message, about 32 bytes each. */
  int keep_order;
  /* Receives the listing, in order, a piece at a time (length bytes at
   * text, no zero byte): a progress percentage and a line for every header
   * position ("\r 12%  #17    (000120) Ann                       " and
   * "Not indexing deleted message\n" for a deleted one), the failures of
   * single headers ("\n(000120) zfx_getmsghdr returned -2\n", "\nzfx_putmsg
   * returned 1\n"), "\nDone.\n" and the failures at the end ("\nzfx_putstatus
   * returned 1\n", "\nzfx_close_ha returned 1\n"). Null: none is made. */
  void (*listing)(void* context, const char* text, size_t length);
  /* Called for every message indexed, in the order of the new numbers,
   * with the number its header held before and the one it holds now. With
   * keep_order only once all of them are renumbered on the disk (none when
   * the renumbering failed). Null: none. */
  void (*kept)(void* context, uint32_t old_number, uint32_t new_number);
  void* context;  /* passed to both */
} zfx_rebuild_options;

/* What a rebuild did. */
typedef struct zfx_rebuild_result {
  uint32_t indexed;     /* live messages numbered and indexed */
  uint32_t deleted;     /* deleted headers left out */
  uint32_t unreadable;  /* header positions where no header could be locked or read: passed over
                           by one block */
  uint32_t unwritten;   /* live headers whose rewrite or index entry could not be written: left out */
  int16_t put_status;   /* the status's write at the end: ZFX_STATUS_OK or ZFX_STATUS_FAILED */
  int16_t close_ha;     /* the maps' close at the end: ZFX_CLOSE_OK, or ZFX_CLOSE_UNWRITTEN when */
  int16_t close_da;     /* buffered map entries could not be written */
  int renumber_failed;  /* keep_order: a header or the index could not be renumbered in the old
                           order, or no memory was had for it (kept had no number) */
} zfx_rebuild_result;

/* Rebuilds the index, both maps and the numbers of the base from its
 * message headers alone: under the status lock for the whole run, with
 * both maps held exclusively (a base with STATUS_APPEND_ONLY keeps none),
 * it empties the index and the maps, walks every header position in file
 * order (headers_start + 256 k), leaves deleted headers and unreadable
 * positions out, numbers the live messages 1, 2, 3 in file order (or in the
 * old order, options->keep_order), rewrites each header with its number and
 * a fresh index entry with the keys of the handle's key mode, marks its
 * header and data blocks used, and stores the new count and last number.
 * Every header stays locked from before it is read until its rewrite is
 * written, so a program that updates a header under its lock keeps its
 * update; the header file is taken a run of blocks at a time under one
 * lock. The header file keeps its length. options may be null; *result,
 * when not null, receives the counts.
 * ZFX_OK: the base is whole. ZFX_E_INCOMPLETE: the run went through but
 * left something unwritten (result says what; the listing names it).
 * Any other code stops the run before it changed anything: ZFX_E_READ_ONLY
 * (a file of the base may only be read: the failure names it, with the
 * step zfx_access), ZFX_E_LOCKED (the status lock; step zfx_lockzfxhdr),
 * ZFX_E_DAMAGED (no status; step zfx_getstatus), ZFX_E_IN_USE or ZFX_E_IO
 * (a map; step zfx_open_ha or zfx_open_da), ZFX_E_ARGUMENT; a map the run
 * created by opening it is removed again then. Codes: zfx_code. */
ZFX_API int16_t zfx_rebuild(zfx_base* base, const zfx_rebuild_options* options, zfx_rebuild_result* result);

/* What zfx_purge removes: every live message whose index time is below
 * `before` (with by_time) and that is not among the newest keep_last by
 * number (with by_count); at least one of the two is asked for. */
typedef struct zfx_purge_options {
  int by_time;
  uint32_t before;
  int by_count;
  uint32_t keep_last;
  int dry_run;  /* say what would go, through each; change nothing (and rebuild nothing) */
  /* Called for every message that goes (or would go), in the order of the
   * numbers, with its index entry, its header (null when it could not be
   * read) and what became of it: ZFX_OK purged (or, in a dry run, would
   * be), ZFX_E_LOCKED (another program held its header's lock: it stays),
   * or another code (it could not be marked: it stays). Null: none. */
  void (*each)(void* context, const index_entry* entry, const message* header, int16_t code);
  /* Called after each of them with how many are done of how many. */
  void (*progress)(void* context, uint32_t done, uint32_t total);
  void* context;                /* passed to both */
  zfx_rebuild_options rebuild;  /* the rebuild after the deletions (its own context) */
} zfx_purge_options;

/* What a purge did. */
typedef struct zfx_purge_result {
  uint32_t live;     /* live messages before */
  uint32_t matched;  /* of them, those that matched */
  uint32_t purged;   /* marked deleted and their storage given back */
  uint32_t stayed;   /* matched but not purged */
  zfx_rebuild_result rebuild;  /* the rebuild after it; rebuild.indexed messages remain */
} zfx_purge_result;

/* Purges old messages: under the status lock, with both maps held (a base
 * with STATUS_APPEND_ONLY keeps none), marks every message that matches
 * deleted in its header and index entry under the header's lock and gives
 * its storage back; puts the deletions on the disk; then rebuilds the base
 * (zfx_rebuild with options->rebuild), which leaves them out of the index.
 * ZFX_OK; ZFX_E_INCOMPLETE when a message that matched stayed, or the
 * rebuild went through incomplete; ZFX_E_NOT_ON_DISK when the deletions
 * could not all be put on the disk; ZFX_E_ARGUMENT, ZFX_E_READ_ONLY,
 * ZFX_E_LOCKED, ZFX_E_DAMAGED, ZFX_E_IN_USE (a map held elsewhere),
 * ZFX_E_IO or ZFX_E_NO_MEMORY before anything was changed. When the
 * rebuild stops (after the deletions), its code is returned and the
 * failure record is the rebuild's: result->purged tells what the purge
 * did, and the next rebuild finishes the work. */
ZFX_API int16_t zfx_purge(zfx_base* base, const zfx_purge_options* options, zfx_purge_result* result);

/* Every operation of the library, for the failure record and
 * zfx_code_name. */
typedef enum zfx_op {
  ZFX_OP_NONE = 0,
  ZFX_OP_OPEN, ZFX_OP_CLOSE, ZFX_OP_OPEN_DA, ZFX_OP_OPEN_HA, ZFX_OP_OPEN_CH, ZFX_OP_CLOSE_DA, ZFX_OP_CLOSE_HA,
  ZFX_OP_CLOSE_CH, ZFX_OP_LOCKZFXHDR, ZFX_OP_UNLOCKZFXHDR, ZFX_OP_LOCKMSGHDR, ZFX_OP_UNLOCKMSGHDR,
  ZFX_OP_GETSTATUS, ZFX_OP_PUTSTATUS, ZFX_OP_INITBASE, ZFX_OP_TRUNCATE_HDRFILE, ZFX_OP_FILESET_STACK,
  ZFX_OP_ADDHISTORY, ZFX_OP_GETMSGHDR, ZFX_OP_PUTMSG, ZFX_OP_WRITEMSGHDR, ZFX_OP_WRITEIDX, ZFX_OP_FINDIDX,
  ZFX_OP_LASTIDX, ZFX_OP_ALLOCDATA, ZFX_OP_APPENDDATA, ZFX_OP_FREEDATA, ZFX_OP_ADDDATAREF, ZFX_OP_TAILOFDATA,
  ZFX_OP_ALLOCHDR, ZFX_OP_APPENDHDR, ZFX_OP_TAILOFHDRS, ZFX_OP_FREEHDR, ZFX_OP_FREESTORAGE, ZFX_OP_ADDHFIELD,
  ZFX_OP_ADDDFIELD, ZFX_OP_ADDMSG, ZFX_OP_FILELEN, ZFX_OP_READFILE, ZFX_OP_ACCESS, ZFX_OP_LOOKUP,
  ZFX_OP_WRITEDATA, ZFX_OP_READDATA, ZFX_OP_READRUN, ZFX_OP_RUNMSGHDR, ZFX_OP_OPEN_ALONE,
  ZFX_OP_REPLACE_BEGIN, ZFX_OP_REPLACE_WRITE, ZFX_OP_REPLACE_COMMIT, ZFX_OP_REPLACE_RECOVER, ZFX_OP_SYNC,
  /* the handle's operations */
  ZFX_OP_BASE_OPEN, ZFX_OP_BASE_CREATE, ZFX_OP_BASE_CLOSE, ZFX_OP_BASE_STATUS, ZFX_OP_POST, ZFX_OP_READ,
  ZFX_OP_DELETE, ZFX_OP_CURSOR, ZFX_OP_REBUILD, ZFX_OP_CHECK, ZFX_OP_PURGE, ZFX_OP_PACK,
  ZFX_OP_COUNT
} zfx_op;

/* The operation's name: "zfx_addmsg", "post" and so on; "" for ZFX_OP_NONE
 * and any value that names none. */
ZFX_API const char* zfx_op_name(int operation);

/* The name of a result code of an operation: "ZFX_ADD_NO_SPACE" for
 * ZFX_OP_ADDMSG and -1, "ZFX_E_LOCKED" for -207 whatever the operation;
 * null for a value the operation never returns. */
ZFX_API const char* zfx_code_name(int operation, int code);

/* What a code of the handle's operations (a zfx_code) means, in a few
 * words: "the base is locked by another program" for ZFX_E_LOCKED; "" for
 * a value that is none. */
ZFX_API const char* zfx_code_text(int code);

/* What the last failed operation on a handle recorded. */
typedef struct zfx_failure {
  int16_t operation;  /* a zfx_op: the handle's operation that failed, ZFX_OP_NONE when none did */
  int16_t code;       /* its zfx_code */
  int16_t step;       /* the inner operation (a zfx_op) that failed, or ZFX_OP_NONE */
  int16_t step_code;  /* that operation's own code */
  int16_t file;       /* the file concerned (a zfx_file_kind), or -1 */
  int32_t os_error;   /* the system's error number (ZFX_OSERROR_AMBIGUOUS, _TOO_LONG), or 0 */
  char os_text[128];  /* the system's message for it, "" when none */
  char path[128];     /* the file's name, "" when none */
} zfx_failure;

/* The failure record of the last operation on the handle that failed (each
 * failure replaces the one before; a success leaves it). Never null: a
 * handle that never failed gives a record of ZFX_OP_NONE. A null handle
 * gives the record of the last zfx_base_open, zfx_base_create,
 * zfx_check_base or zfx_pack_base of this thread that failed, which left no
 * handle to hold it. */
ZFX_API const zfx_failure* zfx_last_failure(const zfx_base* base);

/* One line for a failure, into out (cap bytes, cut to fit, always ended with
 * a zero byte when cap is not 0), such as
 * "post: a file of the base may only be read (ZFX_E_READ_ONLY -209;
 * zfx_open_ha returned ZFX_EXCLUSIVE_OK (0)): BASE.ZHA: Permission denied";
 * "no failure" for a record of ZFX_OP_NONE. The length it needed. */
ZFX_API size_t zfx_failure_text(const zfx_failure* failure, char* out, size_t cap);

#ifdef __cplusplus
}
#endif

#undef ZFX_API
#undef ZFX_CONSTANT
#undef ZFX_IN
#undef ZFX_STATIC_ASSERT

#endif /* ZFX_H */
