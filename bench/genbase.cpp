// genbase.cpp: writes a message base of N messages for the benchmark.
//
//   genbase <base name> <N> [seed]
//
// The base looks like one that a busy board has used for a long time:
// headers of one to three blocks with sender, recipient, subject, codes and
// a message id (the longer ones carry a route of some hundred bytes), bodies
// of 0 to 16 data blocks, about one message in ten deleted, now and then a
// few zero blocks between headers, old numbers with gaps, and a stale index,
// stale maps and stale counts. The data file is only sized (the rebuild never
// reads it), so it takes no disk space. Everything is written in large
// sequential writes.
//
// It prints what the base holds, one "name=value" line each, for the
// benchmark's figures.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "zfx.h"

namespace {

const char* const TOPIC[] = {"Modem settings for the new line", "Door games tonight",
                             "Looking for a printer driver", "Weekend meeting", "Sysop notice",
                             "File area reorganised", "Echo rules", "Question about packers",
                             "Help with the batch file", "New nodes on the network",
                             "Upload ratio", "Favourite terminal program"};

// A header field type that no slot of the message record takes: the
// message's id, as boards write it.
constexpr uint16_t MESSAGE_ID = 0x05;

// Output of one file in large sequential writes.
struct out_file {
  int fd;
  std::vector<uint8_t> buf;
  uint64_t written;
};

constexpr size_t CHUNK = 4 << 20;

void flush_out(out_file& f) {
  size_t done = 0;
  while (done < f.buf.size()) {
    ssize_t w = write(f.fd, f.buf.data() + done, f.buf.size() - done);
    if (w <= 0) {
      std::perror("genbase: write");
      std::exit(1);
    }
    done += static_cast<size_t>(w);
  }
  f.written += f.buf.size();
  f.buf.clear();
}

void put(out_file& f, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  f.buf.insert(f.buf.end(), b, b + n);
  if (f.buf.size() >= CHUNK) flush_out(f);
}

void put_fill(out_file& f, uint8_t value, uint64_t n) {
  while (n > 0) {
    size_t k = n < CHUNK ? static_cast<size_t>(n) : CHUNK;
    f.buf.insert(f.buf.end(), k, value);
    if (f.buf.size() >= CHUNK) flush_out(f);
    n -= k;
  }
}

out_file create(const std::string& name) {
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(name.c_str());
    std::exit(1);
  }
  out_file f = {fd, {}, 0};
  f.buf.reserve(CHUNK + 65536);
  return f;
}

void finish(out_file& f) {
  flush_out(f);
  close(f.fd);
}

// The header fields of one message, laid out as on disk after the fixed
// part and the data field records.
void add_field(std::vector<uint8_t>& fields, uint16_t type, const void* data, uint16_t length) {
  header_field d = {type, length};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
  fields.insert(fields.end(), p, p + sizeof d);
  const uint8_t* q = static_cast<const uint8_t*>(data);
  fields.insert(fields.end(), q, q + length);
}

void add_text(std::vector<uint8_t>& fields, uint16_t type, const std::string& text) {
  add_field(fields, type, text.data(), static_cast<uint16_t>(text.size()));
}

void add_code(std::vector<uint8_t>& fields, uint16_t type, uint16_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  add_field(fields, type, b, 2);
}

std::string person(rng& r) { return std::string(pick(r, FIRST)) + " " + pick(r, LAST); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: genbase <base name> <messages> [seed]\n");
    return 2;
  }
  std::string base = argv[1];
  uint64_t count = std::strtoull(argv[2], nullptr, 10);
  rng r = {argc > 3 ? std::strtoull(argv[3], nullptr, 10) * 0x9E3779B97F4A7C15ULL + 1 : 0x5EED5EEDULL};

  out_file hdr = create(file_of(base, ZFX_HEADER_FILE));
  const uint32_t headers_start = ZFX_STATUS_REGION_LEN;

  // Stale counts: the status claims more than the base holds.
  base_header bh = {};
  std::memcpy(bh.id, ZFX_BASE_ID, ZFX_ID_LEN);
  bh.version = ZFX_FORMAT_VERSION;
  bh.length = ZFX_STATUS_REGION_LEN;
  base_status st = {};
  st.headers_start = headers_start;
  st.setting_a = 1000;
  st.setting_b = 50;
  st.setting_c = 7;
  st.attributes = 0;
  put(hdr, &bh, sizeof bh);
  size_t status_at = hdr.buf.size();
  put(hdr, &st, sizeof st);

  uint64_t live = 0, live_blocks[4] = {0, 0, 0, 0}, deleted = 0, zero_blocks = 0;
  uint64_t header_blocks_marked = 0, data_blocks_live = 0, data_cursor = 0, data_fields_live = 0;
  uint32_t old_number = 1 + below(r, 5000);
  uint32_t time = 700000000;
  std::vector<uint8_t> fields;
  std::vector<uint8_t> block;
  fields.reserve(1024);
  block.reserve(1024);

  for (uint64_t i = 0; i < count; i++) {
    // Now and then one to three blocks that hold no header.
    if (chance(r, 2)) {
      uint32_t n = 1 + below(r, 3);
      put_fill(hdr, 0, uint64_t{HEADER_BLOCK_LEN} * n);
      zero_blocks += n;
    }

    // One block for most headers, two or three for those with a route.
    unsigned want_blocks = 1;
    uint32_t roll = below(r, 100);
    if (roll >= 95) want_blocks = 3;
    else if (roll >= 85) want_blocks = 2;

    uint32_t body_blocks = below(r, 17);
    uint32_t body_length = body_blocks == 0 ? 0 : body_blocks * DATA_BLOCK_LEN - below(r, DATA_BLOCK_LEN);
    uint16_t data_fields = body_blocks == 0 ? 0 : (chance(r, 15) ? 2 : 1);

    fields.clear();
    add_text(fields, HF_FROM, person(r));
    add_code(fields, HF_FROM_CODE, static_cast<uint16_t>(1 + below(r, 900)));
    add_text(fields, HF_TO, chance(r, 20) ? std::string("All") : person(r));
    add_code(fields, HF_TO_CODE, static_cast<uint16_t>(1 + below(r, 900)));
    add_text(fields, HF_SUBJECT, (chance(r, 30) ? std::string("Re: ") : std::string()) + pick(r, TOPIC));
    char id[32];
    std::snprintf(id, sizeof id, "%u.%u@2:%u/%u", old_number, time, 280 + below(r, 20), below(r, 500));
    add_text(fields, MESSAGE_ID, id);
    size_t fixed = sizeof(msg_header) + sizeof(data_field) * data_fields;
    if (want_blocks > 1) {
      // A route long enough to make the header want_blocks blocks long.
      size_t low = HEADER_BLOCK_LEN * (want_blocks - 1) + 1, high = HEADER_BLOCK_LEN * want_blocks;
      size_t target = low + below(r, static_cast<uint32_t>(high - low + 1));
      size_t have = fixed + fields.size() + sizeof(header_field);
      std::string path;
      while (have + path.size() < target) path += std::to_string(200 + below(r, 800)) + "/" + std::to_string(below(r, 999)) + " ";
      path.resize(target - have);
      add_text(fields, HF_FROM_ROUTE, path);
    }
    size_t length = fixed + fields.size();
    unsigned blocks = static_cast<unsigned>(zfx_blockround(length) / HEADER_BLOCK_LEN);

    msg_header h = {};
    std::memcpy(h.id, ZFX_HEADER_ID, ZFX_ID_LEN);
    h.version = ZFX_FORMAT_VERSION;
    h.length = static_cast<uint16_t>(length);
    bool is_deleted = chance(r, 10);
    h.attr = static_cast<uint16_t>((is_deleted ? MSG_DELETED : 0) | (chance(r, 20) ? 0x0001 : 0));
    h.index_time = time;
    h.number = old_number;
    h.data_offset = static_cast<uint32_t>(data_cursor);
    h.data_field_count = data_fields;

    block.clear();
    const uint8_t* hp = reinterpret_cast<const uint8_t*>(&h);
    block.insert(block.end(), hp, hp + sizeof h);
    uint32_t first = data_fields == 2 ? body_length - body_length / 3 : body_length;
    for (uint16_t k = 0; k < data_fields; k++) {
      data_field d = {static_cast<uint16_t>(k), k == 0 ? 0u : first, k == 0 ? first : body_length - first};
      const uint8_t* dp = reinterpret_cast<const uint8_t*>(&d);
      block.insert(block.end(), dp, dp + sizeof d);
    }
    block.insert(block.end(), fields.begin(), fields.end());
    block.resize(uint64_t{HEADER_BLOCK_LEN} * blocks, 0);
    put(hdr, block.data(), block.size());

    header_blocks_marked += blocks;
    if (is_deleted) {
      deleted++;
    } else {
      live++;
      live_blocks[blocks]++;
      data_blocks_live += zfx_datblkcount(body_length);
      data_fields_live += data_fields;
    }
    data_cursor += uint64_t{DATA_BLOCK_LEN} * body_blocks;
    old_number += 1 + (chance(r, 5) ? below(r, 20) : 0);
    time += 30 + below(r, 3600);
  }

  // Stale counts in the status, written in place before the first flush
  // when the base is small, else with a positioned write at the end.
  st.last_number = old_number + 5;
  st.message_count = static_cast<uint32_t>(count + 17);
  if (hdr.written == 0) {
    std::memcpy(hdr.buf.data() + status_at, &st, sizeof st);
    finish(hdr);
  } else {
    finish(hdr);
    int fd = open(file_of(base, ZFX_HEADER_FILE).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, &st, sizeof st, 8) != static_cast<ssize_t>(sizeof st)) {
      std::perror("genbase: status");
      return 1;
    }
    close(fd);
  }
  uint64_t header_file = hdr.written;

  // The data file holds the bodies; only its length matters.
  out_file dat = create(file_of(base, ZFX_DATA_FILE));
  if (ftruncate(dat.fd, static_cast<off_t>(data_cursor)) != 0) {
    std::perror("genbase: data file");
    return 1;
  }
  close(dat.fd);

  // A stale index of old entries, and stale maps of the wrong lengths.
  out_file idx = create(file_of(base, ZFX_INDEX_FILE));
  put_fill(idx, 0x5A, uint64_t{ZFX_INDEX_ENTRY_LEN} * (count - count / 8));
  finish(idx);
  out_file da = create(file_of(base, ZFX_DATA_MAP));
  put_fill(da, 0x01, ZFX_DATA_MAP_ENTRY_LEN * (data_cursor / DATA_BLOCK_LEN / 2));
  finish(da);
  out_file ha = create(file_of(base, ZFX_HEADER_MAP));
  put_fill(ha, 0xFF, (header_file / HEADER_BLOCK_LEN) + 100);
  finish(ha);

  uint64_t data_blocks_file = zfx_blockround(data_cursor) / DATA_BLOCK_LEN;
  uint64_t header_blocks_file = zfx_blockround(header_file) / HEADER_BLOCK_LEN;
  std::printf("messages=%llu\n", static_cast<unsigned long long>(count));
  std::printf("live=%llu\n", static_cast<unsigned long long>(live));
  std::printf("live_1block=%llu\n", static_cast<unsigned long long>(live_blocks[1]));
  std::printf("live_2block=%llu\n", static_cast<unsigned long long>(live_blocks[2]));
  std::printf("live_3block=%llu\n", static_cast<unsigned long long>(live_blocks[3]));
  std::printf("deleted=%llu\n", static_cast<unsigned long long>(deleted));
  std::printf("zero_blocks=%llu\n", static_cast<unsigned long long>(zero_blocks));
  std::printf("positions=%llu\n", static_cast<unsigned long long>(count + zero_blocks));
  std::printf("header_file_bytes=%llu\n", static_cast<unsigned long long>(header_file));
  std::printf("data_file_bytes=%llu\n", static_cast<unsigned long long>(data_cursor));
  std::printf("data_blocks_live=%llu\n", static_cast<unsigned long long>(data_blocks_live));
  std::printf("data_fields_live=%llu\n", static_cast<unsigned long long>(data_fields_live));
  // Map entries written by a rebuild: the pre-fill of both maps, then one
  // header-map entry per header block and one data-map update per data
  // block of a live message.
  std::printf("map_prefill_entries=%llu\n", static_cast<unsigned long long>(data_blocks_file + header_blocks_file));
  std::printf("map_mark_entries=%llu\n", static_cast<unsigned long long>(header_blocks_marked + data_blocks_live));
  return 0;
}
