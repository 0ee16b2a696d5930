// fillbase.cpp: writes the posting benchmark's messages (workload.h) as a
// filled base, or as JSON Lines for zfxutil import.
//
//   fillbase <base name> <N> [seed]           a base of messages 0 to N - 1
//   fillbase --jsonl <file> <N> [seed]        the same messages as JSON Lines
//
// The base is what posting the messages one by one into an empty base and
// then rebuilding it leaves, written in large sequential writes instead:
// every header in one block after the status region, numbered 1 to N in
// file order, each body in data blocks of its own after the one before,
// an index entry per message with the keys of a sub-board, both maps
// marking every block used, and the status counting N messages. Posting it
// one message at a time would take hours at a million messages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"
#include "workload.h"
#include "zfx.h"

namespace {

constexpr size_t BUFFER = 4 << 20;

struct out_file {
  std::FILE* f;
  std::string name;
};

out_file create(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) {
    std::perror(name.c_str());
    std::exit(1);
  }
  std::setvbuf(f, nullptr, _IOFBF, BUFFER);
  return {f, name};
}

void put(out_file& o, const void* p, size_t n) {
  if (n > 0 && std::fwrite(p, 1, n, o.f) != n) {
    std::perror(o.name.c_str());
    std::exit(1);
  }
}

void put_fill(out_file& o, uint8_t value, uint64_t n) {
  static uint8_t chunk[65536];
  std::memset(chunk, value, sizeof chunk);
  while (n > 0) {
    size_t k = n < sizeof chunk ? static_cast<size_t>(n) : sizeof chunk;
    put(o, chunk, k);
    n -= k;
  }
}

void finish(out_file& o) {
  if (std::fclose(o.f) != 0) {
    std::perror(o.name.c_str());
    std::exit(1);
  }
}

// One header being laid out in its block.
struct header_block {
  uint8_t bytes[HEADER_BLOCK_LEN];
  size_t used;
};

bool add(header_block& h, const void* p, size_t n) {
  if (n > sizeof h.bytes - h.used) return false;
  std::memcpy(h.bytes + h.used, p, n);
  h.used += n;
  return true;
}

bool add_text(header_block& h, uint16_t type, const std::string& text) {
  header_field d = {type, static_cast<uint16_t>(text.size())};
  return add(h, &d, sizeof d) && add(h, text.data(), text.size());
}

int write_base(const std::string& base, uint64_t count, uint64_t seed) {
  out_file hdr = create(file_of(base, ZFX_HEADER_FILE));
  out_file dat = create(file_of(base, ZFX_DATA_FILE));
  out_file idx = create(file_of(base, ZFX_INDEX_FILE));
  out_file da = create(file_of(base, ZFX_DATA_MAP));

  base_header bh = {};
  std::memcpy(bh.id, ZFX_BASE_ID, ZFX_ID_LEN);
  bh.version = ZFX_FORMAT_VERSION;
  bh.length = ZFX_STATUS_REGION_LEN;
  base_status st = {};
  st.last_number = static_cast<uint32_t>(count);
  st.message_count = static_cast<uint32_t>(count);
  st.headers_start = ZFX_STATUS_REGION_LEN;
  put(hdr, &bh, sizeof bh);
  put(hdr, &st, sizeof st);

  uint64_t header_offset = st.headers_start, data_offset = 0;
  const uint16_t used_block = 1;
  for (uint64_t i = 0; i < count; i++) {
    workload_msg w = workload_message(seed, i);
    uint32_t body = static_cast<uint32_t>(w.body.size());

    msg_header mh = {};
    std::memcpy(mh.id, ZFX_HEADER_ID, ZFX_ID_LEN);
    mh.version = ZFX_FORMAT_VERSION;
    mh.index_time = w.time;
    mh.number = static_cast<uint32_t>(i + 1);
    mh.data_offset = static_cast<uint32_t>(data_offset);
    mh.data_field_count = 1;
    data_field df = {0, 0, body};
    header_block h = {};
    if (!add(h, &mh, sizeof mh) || !add(h, &df, sizeof df) || !add_text(h, HF_FROM, w.from) ||
        !add_text(h, HF_TO, w.to) || !add_text(h, HF_SUBJECT, w.subject)) {
      std::fprintf(stderr, "fillbase: message %llu takes more than one header block\n",
                   static_cast<unsigned long long>(i));
      return 1;
    }
    uint16_t length = static_cast<uint16_t>(h.used);
    std::memcpy(h.bytes + offsetof(msg_header, length), &length, sizeof length);
    put(hdr, h.bytes, sizeof h.bytes);

    uint64_t body_bytes = zfx_blockround(body);
    put(dat, w.body.data(), body);
    put_fill(dat, 0, body_bytes - body);
    for (uint32_t b = 0; b < zfx_datblkcount(body); b++) put(da, &used_block, ZFX_DATA_MAP_ENTRY_LEN);

    message m = {};
    m.from = w.from.data();
    m.to = w.to.data();
    m.subject = w.subject.data();
    zfx_indexkeys(&m, ZFX_KEYS_BOARD);
    index_entry e = m.index;
    e.attr = mh.attr;
    e.header_offset = static_cast<uint32_t>(header_offset);
    e.number = mh.number;
    e.time = mh.index_time;
    put(idx, &e, sizeof e);

    header_offset += HEADER_BLOCK_LEN;
    data_offset += body_bytes;
    if (header_offset > UINT32_MAX || data_offset > UINT32_MAX) {
      std::fprintf(stderr, "fillbase: %llu messages do not fit a base\n", static_cast<unsigned long long>(count));
      return 1;
    }
  }
  finish(hdr);
  finish(dat);
  finish(idx);
  finish(da);

  // One header-map entry for every started block of the header file, as a
  // rebuild sizes it: the status region makes the file end 32 bytes into
  // a last block that holds no header.
  out_file ha = create(file_of(base, ZFX_HEADER_MAP));
  uint64_t entries = zfx_blockround(header_offset) / HEADER_BLOCK_LEN;
  put_fill(ha, 1, count);
  put_fill(ha, 0, entries - count);
  finish(ha);

  std::printf("messages=%llu\nheader_file_bytes=%llu\ndata_file_bytes=%llu\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(header_offset),
              static_cast<unsigned long long>(data_offset));
  return 0;
}

// A JSON string's content for the workload's texts: letters, punctuation,
// spaces and line breaks.
void put_json_text(std::string& line, const std::string& text) {
  for (char c : text) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
}

int write_jsonl(const std::string& file, uint64_t count, uint64_t seed) {
  out_file o = create(file);
  std::string line;
  for (uint64_t i = 0; i < count; i++) {
    workload_msg w = workload_message(seed, i);
    line = "{\"number\":" + std::to_string(i + 1) + ",\"time\":" + std::to_string(w.time) +
           ",\"attr\":0,\"version\":" + std::to_string(ZFX_FORMAT_VERSION) + ",\"header_fields\":[";
    const struct {
      uint16_t type;
      const std::string* text;
    } fields[] = {{HF_FROM, &w.from}, {HF_TO, &w.to}, {HF_SUBJECT, &w.subject}};
    for (const auto& f : fields) {
      if (f.type != HF_FROM) line += ',';
      line += "{\"type\":" + std::to_string(f.type) + ",\"text\":\"";
      put_json_text(line, *f.text);
      line += "\"}";
    }
    line += "],\"data_fields\":[{\"type\":0,\"text\":\"";
    put_json_text(line, w.body);
    line += "\"}]}\n";
    put(o, line.data(), line.size());
  }
  finish(o);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool jsonl = argc > 1 && std::strcmp(argv[1], "--jsonl") == 0;
  int at = jsonl ? 2 : 1;
  if (argc < at + 2) {
    std::fprintf(stderr, "usage: fillbase <base name> <N> [seed]\n       fillbase --jsonl <file> <N> [seed]\n");
    return 2;
  }
  uint64_t count = std::strtoull(argv[at + 1], nullptr, 10);
  uint64_t seed = argc > at + 2 ? std::strtoull(argv[at + 2], nullptr, 10) : WORKLOAD_SEED;
  return jsonl ? write_jsonl(argv[at], count, seed) : write_base(argv[at], count, seed);
}
