// base_check.cpp: checks a base through the library (see base_check.h).
#include "base_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fileset.h"

namespace {

// Holds the open base's status, index, headers and maps against one another and records each
// disagreement as text in a base_report. check_entry turns each index entry whose header reads
// into a checked_message, and the layout and map checks take their messages from that list alone.
// A message whose header does not read therefore claims no blocks, so the maps may be faulted for
// it as well. zfx_open must come first, as the streams are read from the shared zfx_set.
constexpr size_t MAX_LISTED = 20;
// Data map entries are two bytes wide, so an expected count stops at the largest value one can
// hold.
constexpr uint16_t MOST_REFERENCES = 65535;

// fmt may use %lld only, three at most, since the values travel as long long. Past 20 texts,
// faults are just counted: 25 of them give 20 texts and "... and 5 more" from summary.
void fault(base_report* r, const char* fmt, long long a = 0, long long b = 0, long long c = 0) {
  r->problem_count++;
  if (r->problems.size() >= MAX_LISTED) return;
  char text[200];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  r->problems.push_back(text);
}

// The whole file under a stream.
std::vector<uint8_t> whole(zp_stream* s) {
  std::vector<uint8_t> out;
  int64_t n = zp_stream_length(s);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  zp_stream_clearerr(s);
  zp_stream_seek(s, 0, ZP_SEEK_SET);
  out.resize(zp_stream_read(s, out.data(), 1, out.size()));
  return out;
}

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// Reads the header that entry k points at and compares it with the entry.
void check_entry(base_report* r, const check_options& o, const index_entry& e, uint32_t k) {
  const base_status& st = r->status;
  if (e.number != k + 1) fault(r, "index entry %lld holds number %lld", k, e.number);
  if (e.header_offset < st.headers_start || (e.header_offset - st.headers_start) % HEADER_BLOCK_LEN != 0)
    fault(r, "message %lld: header offset %lld is not on a header block", k + 1, e.header_offset);
  message m = {};
  m.index = e;
  int16_t got = zfx_getmsghdr(&m);
  if (got != ZFX_READ_OK) {
    fault(r, "message %lld: its header at %lld does not read (%lld)", k + 1, e.header_offset, got);
    return;
  }
  if (m.header.number != k + 1) fault(r, "message %lld: its header carries number %lld", k + 1, m.header.number);
  if (m.header.attr & MSG_DELETED) fault(r, "message %lld: its header is deleted", k + 1);
  if (e.attr != m.header.attr) fault(r, "message %lld: entry attr %lld, header attr %lld", k + 1, e.attr, m.header.attr);
  if (e.time != m.header.index_time) fault(r, "message %lld: entry time %lld, header time %lld", k + 1, e.time, m.header.index_time);
  // m.index began as a copy of e and gets its keys worked out anew here; e still holds the stored
  // ones to compare.
  zfx_indexkeys(&m, o.mail_mode ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD);
  if (m.index.to_key != e.to_key || m.index.from_key != e.from_key || m.index.subject_key != e.subject_key)
    fault(r, "message %lld: its index keys do not match its header", k + 1);

  checked_message c;
  c.number = e.number;
  c.header_offset = e.header_offset;
  uint64_t blocks = zfx_blockround(zfx_full_hdrlen(m)) / HEADER_BLOCK_LEN;
  c.header_blocks = static_cast<uint32_t>(blocks);
  c.data_offset = m.header.data_offset;
  c.data_length = zfx_msgdatlen(m);
  c.attr = m.header.attr;
  c.from = text_of(m.from);
  c.to = text_of(m.to);
  c.subject = text_of(m.subject);
  zfx_releasemsg(m);
  r->messages.push_back(c);
}

void check_layout(base_report* r, const check_options& o) {
  std::vector<const checked_message*> by_offset;
  for (const checked_message& m : r->messages) by_offset.push_back(&m);
  // by_offset is still in index order here, so this must run before the sort.
  if (o.rebuilt) {
    for (size_t i = 1; i < by_offset.size(); i++) {
      if (by_offset[i]->header_offset <= by_offset[i - 1]->header_offset)
        fault(r, "messages %lld and %lld are not in file order", i, i + 1);
    }
  }
  std::sort(by_offset.begin(), by_offset.end(),
            [](const checked_message* a, const checked_message* b) { return a->header_offset < b->header_offset; });
  // Neighbours are enough once sorted: if a header reached past the next one into a third, it
  // would overlap the next one too.
  for (size_t i = 1; i < by_offset.size(); i++) {
    const checked_message* a = by_offset[i - 1];
    // Widened to 64 bits so that a header near the top of the 32-bit range does not wrap to a
    // small end.
    uint64_t end = uint64_t{a->header_offset} + uint64_t{a->header_blocks} * HEADER_BLOCK_LEN;
    if (end > by_offset[i]->header_offset)
      fault(r, "the headers of messages %lld and %lld share a header block", a->number, by_offset[i]->number);
  }
}

void check_header_map(base_report* r, const std::vector<uint8_t>& ha) {
  std::vector<uint8_t> expected(ha.size(), 0);
  for (const checked_message& m : r->messages) {
    // A message three blocks past headers_start with a two-block header claims entries 3 and 4.
    uint64_t first = (m.header_offset - r->status.headers_start) / HEADER_BLOCK_LEN;
    for (uint64_t b = first; b < first + m.header_blocks; b++) {
      if (b >= ha.size()) {
        fault(r, "message %lld: header block %lld lies past the header map (%lld entries)", m.number, b, ha.size());
        break;
      }
      expected[b] = 1;
    }
  }
  // Compared both ways: a block marked used that no message claims is a fault, like a claimed one
  // marked free.
  for (size_t b = 0; b < ha.size(); b++) {
    if (ha[b] != expected[b]) fault(r, "header map entry %lld is %lld, not %lld", b, ha[b], expected[b]);
  }
}

void check_data_map(base_report* r, const check_options& o, const std::vector<uint8_t>& da, int64_t data_length) {
  size_t entries = da.size() / 2;
  if (o.rebuilt) {
    // Rounded up: two full blocks and one byte more need three entries.
    uint64_t blocks = data_length <= 0 ? 0 : (static_cast<uint64_t>(data_length) + DATA_BLOCK_LEN - 1) / DATA_BLOCK_LEN;
    if (da.size() != blocks * 2) fault(r, "data map of %lld bytes for %lld data blocks", da.size(), blocks);
  }
  if (da.size() % 2 != 0) fault(r, "data map of odd length %lld", da.size());
  std::vector<uint32_t> expected(entries, 0);
  for (const checked_message& m : r->messages) {
    uint64_t first = m.data_offset / DATA_BLOCK_LEN;
    uint64_t blocks = zfx_datblkcount(m.data_length);
    for (uint64_t b = first; b < first + blocks; b++) {
      if (b >= entries) {
        // For a rebuilt base the map's size was already held against the data file, so the block
        // is passed over without a fault.
        if (!o.rebuilt) fault(r, "message %lld: data block %lld lies past the data map", m.number, b);
        break;
      }
      // Messages may share a block, so each one adds a reference rather than setting a flag.
      if (expected[b] < MOST_REFERENCES) expected[b]++;
    }
  }
  for (size_t b = 0; b < entries; b++) {
    // Low byte first: bytes 2 and 1 count 2 + 256 = 258 references.
    uint32_t got = da[2 * b] | (da[2 * b + 1] << 8);
    if (got != expected[b]) fault(r, "data map entry %lld counts %lld, not %lld", b, got, expected[b]);
  }
}

void check_open_base(base_report* r, const check_options& o) {
  if (zfx_getstatus(&r->status) != ZFX_STATUS_OK) {
    fault(r, "the status does not read");
    return;
  }
  const base_status& st = r->status;
  if (st.last_number != st.message_count)
    fault(r, "last_number %lld, message_count %lld", st.last_number, st.message_count);
  std::vector<uint8_t> idx = whole(zfx_set.idx);
  if (idx.size() != uint64_t{st.message_count} * sizeof(index_entry))
    fault(r, "index file of %lld bytes for %lld messages", idx.size(), st.message_count);
  // Taken from the file, not from message_count, so a count that disagrees cannot send the loop
  // past the buffer; a partial last entry is left out.
  uint32_t n = static_cast<uint32_t>(idx.size() / sizeof(index_entry));
  for (uint32_t k = 0; k < n; k++) {
    index_entry e;
    std::memcpy(&e, idx.data() + k * sizeof e, sizeof e);
    check_entry(r, o, e, k);
  }
  check_layout(r, o);
  if (st.attributes & STATUS_APPEND_ONLY) return;

  // With a retry time of 0, a map in use elsewhere is reported at once as a fault.
  int16_t ha_open = zfx_open_ha(0);
  int16_t da_open = zfx_open_da(0);
  if (ha_open != ZFX_EXCLUSIVE_OK || da_open != ZFX_EXCLUSIVE_OK) {
    fault(r, "the maps do not open (%lld, %lld)", ha_open, da_open);
  } else {
    check_header_map(r, whole(zfx_set.ha));
    check_data_map(r, o, whole(zfx_set.da), zp_stream_length(zfx_set.dat));
  }
  zfx_close_ha();
  zfx_close_da();
}

}  // namespace

std::string base_report::summary() const {
  std::string s;
  for (const std::string& p : problems) s += p + "\n";
  if (problem_count > problems.size())
    s += "... and " + std::to_string(problem_count - problems.size()) + " more\n";
  return s;
}

base_report check_base(const check_options& options) {
  base_report r;
  int16_t opened = zfx_open(0);
  if (opened != ZFX_OPEN_OK) {
    fault(&r, "zfx_open returned %lld", opened);
    return r;
  }
  r.opened = true;
  check_open_base(&r, options);
  zfx_close();
  return r;
}
