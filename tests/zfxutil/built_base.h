// built_base.h: a sound base built byte by byte, as the library would have
// left it after posting its messages (and deleting some), ready to be
// damaged in one place.
#ifndef ZFXUTIL_BUILT_BASE_H
#define ZFXUTIL_BUILT_BASE_H

#include <string>
#include <vector>

#include "zfx_test.h"

struct built_message {
  std::string from, to, subject;
  uint32_t body = 100;  // bytes of data
  bool deleted = false;
  bool freed = false;   // a deleted message whose storage was released
  std::string to_number = "";
};

struct built_base {
  bytes zhd, zdt, zid, zda, zha;
  std::vector<uint32_t> header_at;  // header-file offset of message k + 1
  std::vector<uint32_t> data_at;    // data-file offset of message k + 1
};

inline void set16(bytes& b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

inline void set32(bytes& b, size_t at, uint32_t v) {
  set16(b, at, static_cast<uint16_t>(v));
  set16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// The keys a rebuild in sub-board mode gives a message.
inline index_entry board_keys(const built_message& m) {
  message rec = {};
  rec.from = const_cast<char*>(m.from.c_str());
  rec.to = const_cast<char*>(m.to.c_str());
  rec.subject = const_cast<char*>(m.subject.c_str());
  zfx_indexkeys(&rec, ZFX_KEYS_BOARD);
  return rec.index;
}

// Messages numbered 1, 2, ... in file order, one header block each, data
// laid out from offset 0 on whole blocks.
inline built_base build_base(const std::vector<built_message>& msgs, uint16_t attributes = 0) {
  built_base b;
  base_status st = new_status(attributes);
  st.last_number = st.message_count = static_cast<uint32_t>(msgs.size());
  b.zhd = base_prefix(st);
  uint32_t data = 0;
  for (size_t k = 0; k < msgs.size(); k++) {
    const built_message& m = msgs[k];
    uint32_t number = static_cast<uint32_t>(k + 1);
    header_spec h = simple_header(number, m.from, m.to, m.subject);
    if (!m.to_number.empty()) h.fields.push_back({HF_TO_NUMBER, m.to_number});
    h.attr = m.deleted ? MSG_DELETED : 0;
    h.index_time = 1700000000u + number;
    h.data_offset = data;
    if (m.body) h.data_lengths = {m.body};
    bytes hb = header_bytes(h);
    uint32_t at = static_cast<uint32_t>(b.zhd.size());
    b.header_at.push_back(at);
    b.data_at.push_back(data);
    append(b.zhd, hb);

    index_entry e = board_keys(m);
    put16(b.zid, e.to_key);
    put16(b.zid, e.from_key);
    put16(b.zid, e.subject_key);
    put16(b.zid, h.attr);
    put32(b.zid, at);
    put32(b.zid, number);
    put32(b.zid, h.index_time);

    bool held = !m.deleted || !m.freed;
    for (size_t i = 0; i < hb.size() / 256; i++) b.zha.push_back(held ? 1 : 0);
    uint32_t blocks = (m.body + 255) / 256;
    for (uint32_t i = 0; i < blocks; i++) put16(b.zda, held ? 1 : 0);
    b.zdt.resize(data, 0);
    for (uint32_t i = 0; i < m.body; i++) b.zdt.push_back(static_cast<uint8_t>('a' + (k + i) % 26));
    data += blocks * 256;
  }
  return b;
}

inline std::vector<built_message> sample_messages() {
  return {
      {"Sysop", "All", "Welcome", 100},
      {"Anna Berg", "Sysop", "Re: Welcome", 300},
      {"Carl", "All", "Old news", 200, true},
      {"Dora", "Anna Berg", "Meeting", 0},
      {"Emil", "All", "Gone", 120, true, true},
      {"Fay", "All", "Last one", 100},
  };
}

inline void write_base(const built_base& b, const std::string& base, bool maps = true) {
  write_file(base + ".ZHD", b.zhd);
  write_file(base + ".ZDT", b.zdt);
  write_file(base + ".ZID", b.zid);
  if (maps) {
    write_file(base + ".ZDA", b.zda);
    write_file(base + ".ZHA", b.zha);
  }
}

#endif
