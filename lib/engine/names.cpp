// names.cpp: the name of every operation and of every result code, for
// the failure record, zfxutil's messages and the Python package.
//
// Each table lists an enumeration of zfx.h by its names, so the values are
// the header's own; tests/lib/names_test.cpp checks that every enumerator
// of the header is here.
#include <cstddef>

#include "zfx.h"

namespace {

// Pairs a value with its spelling. The result codes and findings are kept in arrays of these,
// which find searches from the front, so where two entries of one array hold the same value the
// earlier one gives the name.
struct code_name {
  // An int, while the engine's functions in pack.cpp hand back int16_t: widening keeps the sign
  // and the value, so the codes compare equal without a cast.
  int code;
  // Points at a string literal, which lives as long as the program. The lookups hand this pointer
  // out as it is, so no caller frees it or needs to copy it.
  const char* name;
};

// The # operator takes the argument's spelling before any macro in it is expanded, so
// NAMED(ZFX_FILE_OK) gives the enumerator's value and the text "ZFX_FILE_OK". Renaming an
// enumerator in zfx.h therefore breaks the build here instead of leaving an old name behind.
#define NAMED(code) {code, #code}

const code_name FILE_CODES[] = {
    NAMED(ZFX_FILE_OK),
    NAMED(ZFX_FILE_NOT_OPEN),
    NAMED(ZFX_FILE_FAILED)};
const code_name ACCESS_CODES[] = {
    NAMED(ZFX_ACCESS_READ_WRITE),
    NAMED(ZFX_ACCESS_READ_ONLY),
    NAMED(ZFX_ACCESS_NOT_OPEN)};
const code_name LOOKUP_CODES[] = {
    NAMED(ZFX_LOOKUP_FOUND),
    NAMED(ZFX_LOOKUP_MISSING),
    NAMED(ZFX_LOOKUP_AMBIGUOUS),
    NAMED(ZFX_LOOKUP_TOO_LONG)};
// A variable called X_CODES is reached from OPERATIONS as TABLE(X), so the suffix is part of the
// contract: TABLE(OPEN) finds this one.
const code_name OPEN_CODES[] = {
    NAMED(ZFX_OPEN_OK),
    NAMED(ZFX_OPEN_NO_DATA_FILE),
    NAMED(ZFX_OPEN_NO_HEADER_FILE),
    NAMED(ZFX_OPEN_NO_INDEX_FILE),
    NAMED(ZFX_OPEN_LOCKED),
    NAMED(ZFX_OPEN_NOT_A_BASE),
    NAMED(ZFX_OPEN_TOO_OLD),
    NAMED(ZFX_OPEN_SWITCH_PENDING)};
// Shared by the three operations that open one file exclusively. It is also the second table of
// zfx_addmsg, which passes these codes on.
const code_name EXCLUSIVE_CODES[] = {
    NAMED(ZFX_EXCLUSIVE_OK),
    NAMED(ZFX_EXCLUSIVE_FAILED),
    NAMED(ZFX_EXCLUSIVE_IN_USE),
    NAMED(ZFX_EXCLUSIVE_NO_STREAM)};
const code_name CLOSE_CODES[] = {
    NAMED(ZFX_CLOSE_OK),
    NAMED(ZFX_CLOSE_UNWRITTEN)};
const code_name LOCK_CODES[] = {
    NAMED(ZFX_LOCK_OK),
    NAMED(ZFX_LOCK_TIMEOUT),
    NAMED(ZFX_LOCK_NOT_HELD)};
const code_name STATUS_CODES[] = {
    NAMED(ZFX_STATUS_OK),
    NAMED(ZFX_STATUS_FAILED)};
const code_name INIT_CODES[] = {
    NAMED(ZFX_INIT_OK),
    NAMED(ZFX_INIT_LOCKED),
    NAMED(ZFX_INIT_FAILED)};
const code_name TRUNCATE_CODES[] = {
    NAMED(ZFX_TRUNCATE_OK),
    NAMED(ZFX_TRUNCATE_FAILED),
    NAMED(ZFX_TRUNCATE_DENIED)};
const code_name STACK_CODES[] = {
    NAMED(ZFX_STACK_OK),
    NAMED(ZFX_STACK_FULL)};
const code_name HISTORY_CODES[] = {
    NAMED(ZFX_HISTORY_RECORDED),
    NAMED(ZFX_HISTORY_SEEN),
    NAMED(ZFX_HISTORY_NO_FILE),
    NAMED(ZFX_HISTORY_IN_USE),
    NAMED(ZFX_HISTORY_NO_MEMORY),
    NAMED(ZFX_HISTORY_UNREADABLE),
    NAMED(ZFX_HISTORY_UNWRITTEN)};
const code_name READ_CODES[] = {
    NAMED(ZFX_READ_OK),
    NAMED(ZFX_READ_SHORT),
    NAMED(ZFX_READ_NOT_A_HEADER),
    NAMED(ZFX_READ_NO_MEMORY),
    NAMED(ZFX_READ_DATA_FIELD_CUT),
    NAMED(ZFX_READ_FIELD_CUT),
    NAMED(ZFX_READ_FIELD_DATA_CUT),
    NAMED(ZFX_READ_NO_TEXTS),
    NAMED(ZFX_READ_DATA_FIELDS_CUT),
    NAMED(ZFX_READ_TOO_OLD)};
// The full set, for zfx_putmsg and as the last table of zfx_addmsg. The operations that write only
// the header or only the index entry use WRITE_HEADER_CODES and WRITE_ENTRY_CODES below, so a new
// enumerator may have to go into one of those as well.
const code_name WRITE_CODES[] = {
    NAMED(ZFX_WRITE_OK),
    NAMED(ZFX_WRITE_SEEK),
    NAMED(ZFX_WRITE_FIXED_PART),
    NAMED(ZFX_WRITE_DATA_FIELD),
    NAMED(ZFX_WRITE_FIELD),
    NAMED(ZFX_WRITE_FIELD_DATA),
    NAMED(ZFX_WRITE_FILL),
    NAMED(ZFX_WRITE_INDEX)};
const code_name FIND_CODES[] = {
    NAMED(ZFX_FIND_OK),
    NAMED(ZFX_FIND_NONE)};
const code_name LAST_CODES[] = {
    NAMED(ZFX_LAST_OK),
    NAMED(ZFX_LAST_NONE),
    NAMED(ZFX_LAST_UNREAD)};
const code_name FREE_CODES[] = {
    NAMED(ZFX_FREE_OK),
    NAMED(ZFX_FREE_SEEK),
    NAMED(ZFX_FREE_READ),
    NAMED(ZFX_FREE_SEEK_BACK),
    NAMED(ZFX_FREE_WRITE),
    NAMED(ZFX_FREE_HEADER_MAP)};
const code_name REF_CODES[] = {
    NAMED(ZFX_REF_OK),
    NAMED(ZFX_REF_READ),
    NAMED(ZFX_REF_WRITE)};
const code_name HFIELD_CODES[] = {
    NAMED(ZFX_HFIELD_OK),
    NAMED(ZFX_HFIELD_NO_MEMORY),
    NAMED(ZFX_HFIELD_NO_MEMORY_SLOTS),
    NAMED(ZFX_HFIELD_TOO_LONG),
    NAMED(ZFX_HFIELD_NO_MEMORY_BUFFER)};
const code_name DFIELD_CODES[] = {
    NAMED(ZFX_DFIELD_OK),
    NAMED(ZFX_DFIELD_NO_MEMORY),
    NAMED(ZFX_DFIELD_TOO_LONG)};
const code_name DATA_CODES[] = {
    NAMED(ZFX_DATA_OK),
    NAMED(ZFX_DATA_NO_FIELD),
    NAMED(ZFX_DATA_OUTSIDE),
    NAMED(ZFX_DATA_FAILED)};
const code_name ADD_CODES[] = {
    NAMED(ZFX_ADD_OK),
    NAMED(ZFX_ADD_LOCKED),
    NAMED(ZFX_ADD_NO_STATUS),
    NAMED(ZFX_ADD_STATUS_UNWRITTEN),
    NAMED(ZFX_ADD_TOO_LONG),
    NAMED(ZFX_ADD_UNREADABLE),
    NAMED(ZFX_ADD_BODY_NOT_ON_DISK),
    NAMED(ZFX_ADD_NOT_ON_DISK),
    NAMED(ZFX_ADD_NO_SPACE)};
// zfx_runmsghdr returns either one of these or a code of READ_CODES through the same int16_t.
// header_at in pack.cpp depends on telling them apart: it reads its window again on
// ZFX_RUN_OUTSIDE and ZFX_RUN_TOO_SHORT and hands anything else on as a read code.
const code_name RUN_CODES[] = {
    NAMED(ZFX_RUN_OK),
    NAMED(ZFX_RUN_LOCKED),
    NAMED(ZFX_RUN_NO_MEMORY),
    NAMED(ZFX_RUN_FAILED),
    NAMED(ZFX_RUN_OUTSIDE),
    NAMED(ZFX_RUN_TOO_SHORT)};
// alone_code in pack.cpp turns these into the handle's codes. A missing data, header or index file
// becomes ZFX_E_IO there, so the name from this table is what still tells the three apart in a
// failure record.
const code_name ALONE_CODES[] = {
    NAMED(ZFX_ALONE_OK),
    NAMED(ZFX_ALONE_NO_DATA_FILE),
    NAMED(ZFX_ALONE_NO_HEADER_FILE),
    NAMED(ZFX_ALONE_NO_INDEX_FILE),
    NAMED(ZFX_ALONE_IN_USE),
    NAMED(ZFX_ALONE_NOT_A_BASE),
    NAMED(ZFX_ALONE_TOO_OLD)};
// One table for begin, write and commit. pack.cpp gives ZFX_REPLACE_CUT_SHORT from a commit a
// meaning of its own: it reports ZFX_E_SWITCH_PENDING and does not abandon the new files, as it
// does after the other failures.
const code_name REPLACE_CODES[] = {
    NAMED(ZFX_REPLACE_OK),
    NAMED(ZFX_REPLACE_NOT_ALONE),
    NAMED(ZFX_REPLACE_PENDING),
    NAMED(ZFX_REPLACE_FAILED),
    NAMED(ZFX_REPLACE_OUTSIDE),
    NAMED(ZFX_REPLACE_CUT_SHORT)};
// More than one of these is a success: after ZFX_RECOVER_NONE and ZFX_RECOVER_UNDONE a pack goes
// on, after ZFX_RECOVER_FINISHED it ends at once with nothing left to do, and the other two make
// it fail.
const code_name RECOVER_CODES[] = {
    NAMED(ZFX_RECOVER_NONE),
    NAMED(ZFX_RECOVER_FINISHED),
    NAMED(ZFX_RECOVER_UNDONE),
    NAMED(ZFX_RECOVER_NOT_ALONE),
    NAMED(ZFX_RECOVER_FAILED)};
const code_name SYNC_CODES[] = {
    NAMED(ZFX_SYNC_OK),
    NAMED(ZFX_SYNC_FAILED)};
// The codes of the public calls on a base. zfx_code_name searches them after the operation's own
// tables, and zfx_code_text has a sentence for each, so a new code needs a line in both places.
const code_name HANDLE_CODES[] = {
    NAMED(ZFX_OK),
    NAMED(ZFX_END),
    NAMED(ZFX_E_ARGUMENT),
    NAMED(ZFX_E_NAME),
    NAMED(ZFX_E_NO_BASE),
    NAMED(ZFX_E_EXISTS),
    NAMED(ZFX_E_NOT_A_BASE),
    NAMED(ZFX_E_TOO_OLD),
    NAMED(ZFX_E_SWITCH_PENDING),
    NAMED(ZFX_E_LOCKED),
    NAMED(ZFX_E_IN_USE),
    NAMED(ZFX_E_READ_ONLY),
    NAMED(ZFX_E_IO),
    NAMED(ZFX_E_NOT_ON_DISK),
    NAMED(ZFX_E_NO_MEMORY),
    NAMED(ZFX_E_NO_MESSAGE),
    NAMED(ZFX_E_UNREADABLE),
    NAMED(ZFX_E_INVALID),
    NAMED(ZFX_E_TOO_LONG),
    NAMED(ZFX_E_NO_SPACE),
    NAMED(ZFX_E_CHANGED),
    NAMED(ZFX_E_DELETED),
    NAMED(ZFX_E_DAMAGED),
    NAMED(ZFX_E_INCOMPLETE),
    NAMED(ZFX_E_DATA_PAST_END),
    NAMED(ZFX_E_KEYS_MIXED),
    NAMED(ZFX_E_TOO_BIG),
    NAMED(ZFX_E_STOPPED)};
// Kinds of finding, not results of an operation: zfx_finding_name alone searches this array, so
// its values may coincide with those of any code above.
const code_name FINDINGS[] = {
    NAMED(ZFX_FINDING_FILE_MISSING),
    NAMED(ZFX_FINDING_NO_STATUS),
    NAMED(ZFX_FINDING_HEADERS_IN_STATUS),
    NAMED(ZFX_FINDING_PARTIAL_ENTRY),
    NAMED(ZFX_FINDING_COUNT),
    NAMED(ZFX_FINDING_LAST_NUMBER),
    NAMED(ZFX_FINDING_ENTRY_UNREAD),
    NAMED(ZFX_FINDING_OUT_OF_ORDER),
    NAMED(ZFX_FINDING_ENTRY_NOWHERE),
    NAMED(ZFX_FINDING_ENTRY_LOCKED),
    NAMED(ZFX_FINDING_ENTRY_UNREADABLE),
    NAMED(ZFX_FINDING_ENTRY_OTHER),
    NAMED(ZFX_FINDING_ENTRY_DISAGREES),
    NAMED(ZFX_FINDING_ENTRY_TWICE),
    NAMED(ZFX_FINDING_HEADER_LOCKED),
    NAMED(ZFX_FINDING_NOT_INDEXED),
    NAMED(ZFX_FINDING_ENTRY_INSIDE),
    NAMED(ZFX_FINDING_DATA_PAST_END),
    NAMED(ZFX_FINDING_MAPS_NOT_COMPARED),
    NAMED(ZFX_FINDING_AT_RISK),
    NAMED(ZFX_FINDING_SPACE_LOST),
    NAMED(ZFX_FINDING_PARTIAL_MAP_ENTRY),
    NAMED(ZFX_FINDING_COUNT_LOW),
    NAMED(ZFX_FINDING_COUNT_HIGH)};

// Where one enumeration of zfx.h serves operations that return only some
// of its codes, or codes that share a value, the operation's own table says
// which.
const code_name LOCK_TAKE_CODES[] = {NAMED(ZFX_LOCK_OK), NAMED(ZFX_LOCK_TIMEOUT)};
const code_name LOCK_GIVE_CODES[] = {NAMED(ZFX_LOCK_OK), NAMED(ZFX_LOCK_NOT_HELD)};
const code_name WRITE_HEADER_CODES[] = {NAMED(ZFX_WRITE_OK),         NAMED(ZFX_WRITE_SEEK),
                                        NAMED(ZFX_WRITE_FIXED_PART), NAMED(ZFX_WRITE_DATA_FIELD),
                                        NAMED(ZFX_WRITE_FIELD),      NAMED(ZFX_WRITE_FIELD_DATA),
                                        NAMED(ZFX_WRITE_FILL)};
const code_name WRITE_ENTRY_CODES[] = {NAMED(ZFX_WRITE_OK), NAMED(ZFX_WRITE_INDEX)};
const code_name FREE_DATA_CODES[] = {NAMED(ZFX_FREE_OK), NAMED(ZFX_FREE_SEEK), NAMED(ZFX_FREE_READ),
                                     NAMED(ZFX_FREE_SEEK_BACK), NAMED(ZFX_FREE_WRITE)};
const code_name FREE_HEADERS_CODES[] = {NAMED(ZFX_FREE_OK), NAMED(ZFX_FREE_HEADER_MAP)};
// A table of one, for operations that return an offset: among their results only this value has a
// name.
const code_name OFFSET_CODES[] = {NAMED(ZFX_NO_OFFSET)};
// Written without NAMED because the value needs a cast: a braced initializer refuses a constant
// that does not fit an int. A caller has to convert the value to int in the same way for find to
// match it.
const code_name TAIL_CODES[] = {{static_cast<int>(ZFX_NO_TAIL), "ZFX_NO_TAIL"}};

#undef NAMED

// An array loses its length when it is held through a pointer, so the count travels with it. A
// zero-filled table, with null codes and a count of 0, marks an unused slot in operation::codes.
struct table {
  const code_name* codes;
  size_t count;
};

// Works only on the name of an array in scope, since sizeof on a pointer would give a wrong count.
// For LOCK_TAKE_CODES, with its two entries, the division gives 2.
#define TABLE(t) {t##_CODES, sizeof t##_CODES / sizeof t##_CODES[0]}

// An operation's name and the tables of the codes it returns, its own
// first: an operation that passes on another's codes lists that one's too.
struct operation {
  const char* name;
  // Three slots, as many as zfx_addmsg fills; a fourth table in a row would not compile until this
  // grows. Slots that a row leaves out are zero-filled, and zfx_code_name skips them.
  table codes[3];
};

// Indexed by operation number. Array designators are an extension in C++, and g++ takes them only
// in index order, so rows follow the order of the enumeration. A value without a row would be
// zero-filled and have a null name, which zfx_op_name would return. The rows from ZFX_OP_BASE_OPEN
// on list no tables because they return the handle's codes.
const operation OPERATIONS[ZFX_OP_COUNT] = {
    [ZFX_OP_NONE] = {"", {}},
    [ZFX_OP_OPEN] = {"zfx_open", {TABLE(OPEN)}},
    [ZFX_OP_CLOSE] = {"zfx_close", {}},
    [ZFX_OP_OPEN_DA] = {"zfx_open_da", {TABLE(EXCLUSIVE)}},
    [ZFX_OP_OPEN_HA] = {"zfx_open_ha", {TABLE(EXCLUSIVE)}},
    [ZFX_OP_OPEN_CH] = {"zfx_open_ch", {TABLE(EXCLUSIVE)}},
    [ZFX_OP_CLOSE_DA] = {"zfx_close_da", {TABLE(CLOSE)}},
    [ZFX_OP_CLOSE_HA] = {"zfx_close_ha", {TABLE(CLOSE)}},
    [ZFX_OP_CLOSE_CH] = {"zfx_close_ch", {TABLE(CLOSE)}},
    [ZFX_OP_LOCKZFXHDR] = {"zfx_lockzfxhdr", {TABLE(LOCK_TAKE)}},
    [ZFX_OP_UNLOCKZFXHDR] = {"zfx_unlockzfxhdr", {TABLE(LOCK_GIVE)}},
    [ZFX_OP_LOCKMSGHDR] = {"zfx_lockmsghdr", {TABLE(LOCK_TAKE)}},
    [ZFX_OP_UNLOCKMSGHDR] = {"zfx_unlockmsghdr", {TABLE(LOCK_GIVE)}},
    [ZFX_OP_GETSTATUS] = {"zfx_getstatus", {TABLE(STATUS)}},
    [ZFX_OP_PUTSTATUS] = {"zfx_putstatus", {TABLE(STATUS)}},
    [ZFX_OP_INITBASE] = {"zfx_initbase", {TABLE(INIT)}},
    [ZFX_OP_TRUNCATE_HDRFILE] = {"zfx_truncate_hdrfile", {TABLE(TRUNCATE)}},
    [ZFX_OP_FILESET_STACK] = {"zfx_fileset_stack", {TABLE(STACK)}},
    [ZFX_OP_ADDHISTORY] = {"zfx_addhistory", {TABLE(HISTORY)}},
    [ZFX_OP_GETMSGHDR] = {"zfx_getmsghdr", {TABLE(READ)}},
    [ZFX_OP_PUTMSG] = {"zfx_putmsg", {TABLE(WRITE)}},
    [ZFX_OP_WRITEMSGHDR] = {"zfx_writemsghdr", {TABLE(WRITE_HEADER)}},
    [ZFX_OP_WRITEIDX] = {"zfx_writeidx", {TABLE(WRITE_ENTRY)}},
    [ZFX_OP_FINDIDX] = {"zfx_findidx", {TABLE(FIND)}},
    [ZFX_OP_LASTIDX] = {"zfx_lastidx", {TABLE(LAST)}},
    [ZFX_OP_ALLOCDATA] = {"zfx_allocdata", {TABLE(OFFSET)}},
    [ZFX_OP_APPENDDATA] = {"zfx_appenddata", {TABLE(OFFSET)}},
    [ZFX_OP_FREEDATA] = {"zfx_freedata", {TABLE(FREE_DATA)}},
    [ZFX_OP_ADDDATAREF] = {"zfx_adddataref", {TABLE(REF)}},
    [ZFX_OP_TAILOFDATA] = {"zfx_tailofdata", {TABLE(OFFSET)}},
    [ZFX_OP_ALLOCHDR] = {"zfx_allochdr", {TABLE(OFFSET)}},
    [ZFX_OP_APPENDHDR] = {"zfx_appendhdr", {TABLE(OFFSET)}},
    [ZFX_OP_TAILOFHDRS] = {"zfx_tailofhdrs", {TABLE(TAIL)}},
    [ZFX_OP_FREEHDR] = {"zfx_freehdr", {TABLE(FREE_HEADERS)}},
    [ZFX_OP_FREESTORAGE] = {"zfx_freestorage", {TABLE(FREE_DATA), TABLE(FREE_HEADERS)}},
    [ZFX_OP_ADDHFIELD] = {"zfx_addhfield", {TABLE(HFIELD)}},
    [ZFX_OP_ADDDFIELD] = {"zfx_adddfield", {TABLE(DFIELD)}},
    [ZFX_OP_ADDMSG] = {"zfx_addmsg", {TABLE(ADD), TABLE(EXCLUSIVE), TABLE(WRITE)}},
    [ZFX_OP_FILELEN] = {"zfx_filelen", {TABLE(FILE)}},
    [ZFX_OP_READFILE] = {"zfx_readfile", {TABLE(FILE)}},
    [ZFX_OP_ACCESS] = {"zfx_access", {TABLE(ACCESS)}},
    [ZFX_OP_LOOKUP] = {"zfx_lookup", {TABLE(LOOKUP)}},
    [ZFX_OP_WRITEDATA] = {"zfx_writedata", {TABLE(DATA)}},
    [ZFX_OP_READDATA] = {"zfx_readdata", {TABLE(DATA)}},
    [ZFX_OP_READRUN] = {"zfx_readrun", {TABLE(RUN)}},
    [ZFX_OP_RUNMSGHDR] = {"zfx_runmsghdr", {TABLE(RUN), TABLE(READ)}},
    [ZFX_OP_OPEN_ALONE] = {"zfx_open_alone", {TABLE(ALONE)}},
    [ZFX_OP_REPLACE_BEGIN] = {"zfx_replace_begin", {TABLE(REPLACE)}},
    [ZFX_OP_REPLACE_WRITE] = {"zfx_replace_write", {TABLE(REPLACE)}},
    [ZFX_OP_REPLACE_COMMIT] = {"zfx_replace_commit", {TABLE(REPLACE)}},
    [ZFX_OP_REPLACE_RECOVER] = {"zfx_replace_recover", {TABLE(RECOVER)}},
    [ZFX_OP_SYNC] = {"zfx_sync", {TABLE(SYNC)}},
    [ZFX_OP_BASE_OPEN] = {"open", {}},
    [ZFX_OP_BASE_CREATE] = {"create", {}},
    [ZFX_OP_BASE_CLOSE] = {"close", {}},
    [ZFX_OP_BASE_STATUS] = {"status", {}},
    [ZFX_OP_POST] = {"post", {}},
    [ZFX_OP_READ] = {"read", {}},
    [ZFX_OP_DELETE] = {"delete", {}},
    [ZFX_OP_CURSOR] = {"cursor", {}},
    [ZFX_OP_REBUILD] = {"rebuild", {}},
    [ZFX_OP_CHECK] = {"check", {}},
    [ZFX_OP_PURGE] = {"purge", {}},
    [ZFX_OP_PACK] = {"pack", {}},
};

#undef TABLE

// A linear search in which the first match wins. Null means that the code is not in this table,
// which lets zfx_code_name move on to the next one.
const char* find(const table& t, int code) {
  for (size_t i = 0; i < t.count; i++) {
    if (t.codes[i].code == code) return t.codes[i].name;
  }
  return nullptr;
}

}  // namespace

// Gives an empty string both for ZFX_OP_NONE and for a number out of range, so the result can go
// straight into a message; the two cases look alike to the caller.
const char* zfx_op_name(int operation) {
  if (operation < 0 || operation >= ZFX_OP_COUNT) return "";
  return OPERATIONS[operation].name;
}

// The same number can mean different things to different operations, so a code is named only
// together with the operation that returned it. For ZFX_OP_PACK and ZFX_E_IO the operation's
// tables are passed over and HANDLE_CODES gives "ZFX_E_IO". Unlike zfx_op_name it returns null
// when there is no name, and callers must test for that.
const char* zfx_code_name(int operation, int code) {
  const table handle = {HANDLE_CODES, sizeof HANDLE_CODES / sizeof HANDLE_CODES[0]};
  if (operation <= ZFX_OP_NONE || operation >= ZFX_OP_COUNT) return nullptr;
  // Depends on the order of the enumeration: engine operations come before ZFX_OP_BASE_OPEN and
  // the handle's operations from there on. A new engine operation numbered after it would never
  // have its tables searched.
  if (operation < ZFX_OP_BASE_OPEN) {
    for (const table& t : OPERATIONS[operation].codes) {
      // Tables are tried in the order of the row, so for zfx_addmsg a value in ADD_CODES is named
      // from there even if EXCLUSIVE_CODES or WRITE_CODES holds it too.
      if (const char* name = t.codes ? find(t, code) : nullptr) return name;
    }
  }
  // The handle's codes have values that no other operation returns.
  return find(handle, code);
}

const char* zfx_finding_name(int kind) {
  // The table is a temporary that ends with this statement, but the pointer returned is to a
  // literal and outlasts it. An unknown kind gives null.
  return find({FINDINGS, sizeof FINDINGS / sizeof FINDINGS[0]}, kind);
}

// Takes no operation, so it suits the handle's codes only: an engine code has to be translated
// first, as alone_code does in pack.cpp, or it may get another code's sentence or none.
const char* zfx_code_text(int code) {
  switch (code) {
    case ZFX_OK: return "done";
    case ZFX_END: return "no more messages";
    case ZFX_E_ARGUMENT: return "a null handle or record, or an option out of range";
    case ZFX_E_NAME: return "the base name is empty or too long";
    case ZFX_E_NO_BASE: return "there is no base of that name";
    case ZFX_E_EXISTS: return "a base of that name is there already";
    case ZFX_E_NOT_A_BASE: return "the header file is not a message base's";
    case ZFX_E_TOO_OLD: return "the base's version is too old";
    case ZFX_E_SWITCH_PENDING: return "a switch of the base's files is pending";
    case ZFX_E_LOCKED: return "the base is locked by another program";
    case ZFX_E_IN_USE: return "a file of the base is held by another program";
    case ZFX_E_READ_ONLY: return "the base may only be read";
    case ZFX_E_IO: return "a file of the base could not be opened, read or written";
    case ZFX_E_NOT_ON_DISK: return "the change could not be put on the disk";
    case ZFX_E_NO_MEMORY: return "out of memory";
    case ZFX_E_NO_MESSAGE: return "no message of that number";
    case ZFX_E_UNREADABLE: return "the message's header or body cannot be read, or is another message's";
    case ZFX_E_INVALID: return "not a message a base can hold";
    case ZFX_E_TOO_LONG: return "the message's header would be too long";
    case ZFX_E_NO_SPACE: return "no room for the message below 4 GiB";
    case ZFX_E_CHANGED: return "the base was rebuilt or packed meanwhile";
    case ZFX_E_DELETED: return "the message is deleted";
    case ZFX_E_DAMAGED: return "the base's status cannot be read";
    case ZFX_E_INCOMPLETE: return "the rebuild could not write everything; run it again";
    case ZFX_E_DATA_PAST_END: return "a message's data reaches past the end of the data file";
    case ZFX_E_KEYS_MIXED: return "the index holds the keys of a sub-board and of a mail base";
    case ZFX_E_TOO_BIG: return "the packed data file would reach past 4 GiB";
    case ZFX_E_STOPPED: return "stopped by the caller";
    // An unknown code gives an empty string, not null, so the result can be printed without a
    // test.
    default: return "";
  }
}
