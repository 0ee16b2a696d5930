// base.h: naming, opening and locking the base a command works on, the way
// every program that shares the base does it.
#ifndef ZFXUTIL_BASE_H
#define ZFXUTIL_BASE_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "zfx.h"

struct args;

// Puts BASE into zfx_file: 0, or EXIT_USAGE when it is empty or longer
// than 123 characters.
int use_base(const char* name);

// File names are UTF-8, as in the library; these convert them to and from
// the file system's paths (on Windows a narrow path would be taken in the
// system's code page).
std::filesystem::path to_path(const std::string& name);
std::string from_path(const std::filesystem::path& path);

// The name of one file of the base (a zfx_file_kind: "BASE.ZHD" for
// ZFX_HEADER_FILE), for messages.
std::string base_file(int file);

// Whether a file exists, found as the library's opens find it
// (zfx_lookup): the name as given, or else the one entry of its folder that
// matches it without regard to letter case. Two entries that match equally
// well count as there: an open would fail, and nothing may be made there.
bool file_exists_as_opened(const std::string& name);
// The same for one file of the base. Asked before opening, since opening
// creates missing files.
bool base_file_exists(int file);
// The length of one file of the base, found so, without opening it: -1
// when it is not there or its length cannot be had.
int64_t base_file_size(int file);

// Whether a file named on the command line for a command to write (a number
// map) is one of the base's files, their new files during a pack or the
// switch journal: by its name, with letters compared as the library's
// lookup compares them, or, where it exists, as the same file.
bool names_a_base_file(const std::string& name);

// Why the system refused to open, write or remove one file of the base
// (zfx_oserror), for messages: ": Permission denied", or "" when it gave
// no reason.
std::string system_reason(int file);

// The length of one file of the open base; 0 when it cannot be had (a map
// or the history file that is not open).
uint64_t base_file_length64(int file);
// The same, at most 0xFFFFFFFF (offsets are 32-bit).
uint32_t base_file_length(int file);

// Whether the base's header, data and index files exist (opening would
// create them): 0, or EXIT_USAGE after a message naming what is missing.
int require_whole_base();
// Opens a base whose header, data and index files exist: 0, or an exit
// status after a message. Nothing is created.
int open_existing_base(int16_t wait);

// Why zfx_open failed, and the exit status for it.
int report_open_failure(int16_t code);

// Opens a handle on a base whose header, data and index files exist
// (zfx_base_open: retrying for wait seconds, posts keyed by key_mode, for
// reading only unless the command changes the base): 0 with *out set, or an
// exit status after the message that open_existing_base gives for the same
// base, or that refuse_read_only gives for a command that changes it.
// Nothing is created.
int open_handle(int16_t wait, uint16_t key_mode, bool changes, zfx_base** out);

// The handle's last failure as zfx_failure_text says it, without the name of
// the operation that it begins with (the command says what it was doing):
// "no room for the message below 4 GiB (ZFX_E_NO_SPACE (-217); ...): BASE.ZHA".
std::string failure_reason(const zfx_base* base);

// ": " and the system's reason of a failure record, or "" when it has none.
std::string reason_of(const zfx_failure& f);

// EXIT_REFUSED after the failure record's whole line (zfx_failure_text).
int fail_with_record(const zfx_failure& f);

// Refuses --mail together with --board (check, pack): 0, or EXIT_USAGE
// after a message.
int check_key_options(const args& a);

// Reports the handle's last failure where it is one that any operation on a
// message may meet, in the words zfxutil has always used: the status lock or
// the header's lock not had, a file that another program holds or that may
// only be read, a status that cannot be read, no message `number`, no
// memory. The exit status after the message, or 0 when the failure is none
// of these (the caller reports it).
int report_handle_failure(const zfx_base* base, uint32_t number);

// Refuses a base whose header, data or index file is open for reading only
// (the system refuses writing them), for a command that changes the base:
// 0, or EXIT_REFUSED after a message naming the file and the reason.
int refuse_read_only();

// Takes the status lock and reads the status: 0, or an exit status after a
// message (the lock is then given back). The base is open.
int lock_status(int16_t wait, base_status* status);

// Gives back the status lock and closes the base, its maps and the history
// file.
void close_base();

// Opens the data map, the header map or the history file (ZFX_DATA_MAP,
// ZFX_HEADER_MAP, ZFX_HISTORY_FILE) exclusively, retrying for wait seconds:
// 0, or an exit status after a message. One that may only be read is held
// for reading only (it keeps writers out); with for_writing it is refused
// then, and closed again.
int hold_file(int file, int16_t wait, bool for_writing = false);
// The same for a file that exists (base_file_exists); one that does not is
// left alone, not created. *present, when given, tells which it was.
int hold_if_present(int file, int16_t wait, bool* present = nullptr);

#endif
