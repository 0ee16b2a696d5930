// The facts of the format that the header names, against the values on
// disk: other programs read and write the same files, so none of them may
// ever change. Everything else uses the names.
#include <cstddef>
#include <cstring>
#include <string>

#include "zfx.h"
#include "zfx_test.h"

namespace {

// Compares the constants the rest of the program uses with literals written out here, so changing
// a definition fails a test instead of quietly altering the files. The three tests divide the
// work: single values and record ids, the offsets of fields within their records, and the
// extensions by file number. The first two walk tables that pair a computed value with its
// literal, and the literal must never be derived from the name it checks. No base is created or
// opened, and the tests share no state.
TEST(Format, NamedValuesAreThoseOnDisk) {
  struct row {
    const char* name;
    long long value;
    // Written as a plain number on purpose: using another constant here would let both sides
    // change together and the check would still pass.
    long long on_disk;
  } rows[] = {
      {"ZFX_FORMAT_VERSION", ZFX_FORMAT_VERSION, 0x0120},
      {"ZFX_OLDEST_VERSION", ZFX_OLDEST_VERSION, 0x0110},
      {"HEADER_BLOCK_LEN", HEADER_BLOCK_LEN, 256},
      {"DATA_BLOCK_LEN", DATA_BLOCK_LEN, 256},
      {"ZFX_STATUS_OFFSET", ZFX_STATUS_OFFSET, 8},
      {"ZFX_STATUS_REGION_LEN", ZFX_STATUS_REGION_LEN, 32},
      {"ZFX_DATA_MAP_ENTRY_LEN", ZFX_DATA_MAP_ENTRY_LEN, 2},
      {"ZFX_HEADER_MAP_ENTRY_LEN", ZFX_HEADER_MAP_ENTRY_LEN, 1},
      {"ZFX_HEADER_MAX", ZFX_HEADER_MAX, 32767},
      {"ZFX_NAME_MAX", ZFX_NAME_MAX, 123},
      {"STATUS_APPEND_ONLY", STATUS_APPEND_ONLY, 0x0002},
      {"MSG_DELETED", MSG_DELETED, 0x0010},
      {"HF_FROM", HF_FROM, 0x00},
      {"HF_FROM_CODE", HF_FROM_CODE, 0x01},
      {"HF_FROM_ROUTE_KIND", HF_FROM_ROUTE_KIND, 0x02},
      {"HF_FROM_ROUTE", HF_FROM_ROUTE, 0x03},
      {"HF_FROM_NUMBER", HF_FROM_NUMBER, 0x04},
      {"HF_ALT", HF_ALT, 0x20},
      {"HF_ALT_CODE", HF_ALT_CODE, 0x21},
      {"HF_ALT_ROUTE_KIND", HF_ALT_ROUTE_KIND, 0x22},
      {"HF_ALT_ROUTE", HF_ALT_ROUTE, 0x23},
      {"HF_ALT_NUMBER", HF_ALT_NUMBER, 0x24},
      {"HF_TO", HF_TO, 0x30},
      {"HF_TO_CODE", HF_TO_CODE, 0x31},
      {"HF_TO_ROUTE_KIND", HF_TO_ROUTE_KIND, 0x32},
      {"HF_TO_ROUTE", HF_TO_ROUTE, 0x33},
      {"HF_TO_NUMBER", HF_TO_NUMBER, 0x34},
      {"HF_RELAYED", HF_RELAYED, 0x48},
      {"HF_SUBJECT", HF_SUBJECT, 0x60},
      {"STORE_FIRST_FIT", STORE_FIRST_FIT, 0},
      {"STORE_AT_END", STORE_AT_END, 1},
      {"STORE_APPEND_ONLY", STORE_APPEND_ONLY, 2},
      {"FILESET_POP", FILESET_POP, 0},
      {"FILESET_PUSH", FILESET_PUSH, 1},
      {"FILESET_EXCHANGE", FILESET_EXCHANGE, 2},
  };
  // EXPECT rather than ASSERT lets the loop finish, so one run reports each value that differs,
  // and the name tells which row failed.
  for (const row& r : rows) EXPECT_EQ(r.value, r.on_disk) << r.name;
  // Both strings are built with a length, so the closing 0x1a byte is compared too, and a
  // ZFX_ID_LEN other than 4 fails as a difference in length.
  EXPECT_EQ(std::string(ZFX_BASE_ID, ZFX_ID_LEN), std::string("ZFX\x1a", 4));
  EXPECT_EQ(std::string(ZFX_HEADER_ID, ZFX_ID_LEN), std::string("ZHD\x1a", 4));
}

// Where every named field lies in its record, as doc/format.md gives it.
TEST(Format, FieldsLieWhereTheFilesHoldThem) {
  // Inserting, widening or reordering a member shifts the ones after it and shows up here.
  // Neighbouring rows also limit widths: index_entry.header_offset at 8 and number at 12 leave
  // four bytes for the former. Some offsets, such as 2 for data_field.offset and 26 for
  // msg_header.index_time, are not multiples of four, so a four-byte member can lie there only if
  // the compiler adds no padding for alignment.
  struct row {
    const char* field;
    size_t offset;
    size_t on_disk;
  } rows[] = {
      {"base_header.version", offsetof(base_header, version), 4},
      {"base_header.length", offsetof(base_header, length), 6},
      {"base_status.message_count", offsetof(base_status, message_count), 4},
      {"base_status.headers_start", offsetof(base_status, headers_start), 8},
      {"base_status.setting_c", offsetof(base_status, setting_c), 20},
      {"base_status.attributes", offsetof(base_status, attributes), 22},
      {"msg_header.version", offsetof(msg_header, version), 6},
      {"msg_header.length", offsetof(msg_header, length), 8},
      {"msg_header.attr", offsetof(msg_header, attr), 10},
      {"msg_header.index_time", offsetof(msg_header, index_time), 26},
      {"msg_header.number", offsetof(msg_header, number), 32},
      {"msg_header.data_offset", offsetof(msg_header, data_offset), 64},
      {"msg_header.data_field_count", offsetof(msg_header, data_field_count), 68},
      {"data_field.offset", offsetof(data_field, offset), 2},
      {"data_field.length", offsetof(data_field, length), 6},
      {"header_field.length", offsetof(header_field, length), 2},
      {"index_entry.from_key", offsetof(index_entry, from_key), 2},
      {"index_entry.subject_key", offsetof(index_entry, subject_key), 4},
      {"index_entry.attr", offsetof(index_entry, attr), 6},
      {"index_entry.header_offset", offsetof(index_entry, header_offset), 8},
      {"index_entry.number", offsetof(index_entry, number), 12},
      {"index_entry.time", offsetof(index_entry, time), 16},
  };
  for (const row& r : rows) EXPECT_EQ(r.offset, r.on_disk) << r.field;
}

TEST(Format, TheSixFilesAndTheirExtensions) {
  // The position in both arrays is the file number, so their order is part of what is tested: file
  // 0 must give ZHD and ~HD, file 5 ZCH and ~CH.
  const char* const extensions[] = {"ZHD", "ZDT", "ZID", "ZDA", "ZHA", "ZCH"};
  const char* const new_extensions[] = {"~HD", "~DT", "~ID", "~DA", "~HA", "~CH"};
  // Has to stop the test when it fails, because the loop below indexes two arrays of six entries
  // and a larger count would read past their ends.
  ASSERT_EQ(ZFX_FILE_KINDS, 6);
  for (int file = 0; file < ZFX_FILE_KINDS; file++) {
    EXPECT_STREQ(zfx_fileext(file), extensions[file]) << file;
    EXPECT_STREQ(zfx_newfileext(file), new_extensions[file]) << file;
  }
  // The journal's extension is a constant of its own, outside the numbered kinds, so the loop
  // above does not reach it.
  EXPECT_STREQ(ZFX_JOURNAL_EXT, "~SW");
  // The numbers just below and just above the valid range, -1 and 6, give a null pointer instead
  // of an empty string, so a caller with an unchecked number must test the result before using it
  // as text.
  for (int outside : {-1, ZFX_FILE_KINDS}) {
    EXPECT_EQ(zfx_fileext(outside), nullptr);
    EXPECT_EQ(zfx_newfileext(outside), nullptr);
  }
}

}  // namespace
