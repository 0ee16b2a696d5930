// pack_bases.h: what zfxutil pack's tests share: a base used for a while
// (messages deleted and freed, new ones posted into the freed blocks with
// higher numbers, headers damaged) and the messages of a base as pack must
// carry them.
#ifndef ZFXUTIL_PACK_BASES_H
#define ZFXUTIL_PACK_BASES_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "post_message.h"
#include "sample_base.h"
#include "zfx_test.h"
#include "zfxutil_here.h"

// The base in zfx_file made and used: `messages` posted, every 7th marked
// deleted, every 31st header's first block lost, then messages 2, 3 and 5
// deleted with their storage freed and three more posted (first fit, into
// the freed blocks, with the highest numbers). Returns "" or what failed.
inline std::string make_used_base(unsigned messages, uint32_t seed) {
  sample_options o;
  o.messages = messages;
  o.seed = seed;
  o.deleted_every = 7;
  o.broken_every = 31;
  o.stale = false;
  sample_base s = make_sample_base(o);
  if (!s.made) return s.error;
  if (zfx_open(0) != ZFX_OPEN_OK) return "the base does not open";
  for (uint32_t number : {2u, 3u, 5u}) {
    std::string failed = delete_and_free(number);
    if (!failed.empty()) {
      zfx_close();
      return "message " + std::to_string(number) + " was not deleted: " + failed;
    }
  }
  for (int k = 0; k < 3; k++) {
    post_spec p;
    p.from = "Late poster";
    p.to = "All";
    p.subject = "posted late " + std::to_string(k);
    p.body = sample_body(p.subject, 200 + 300 * static_cast<size_t>(k));
    p.index_time = 1800000000u + static_cast<uint32_t>(k);
    if (post_message(p, 0).stage != POST_DONE) {
      zfx_close();
      return "a late message was not posted";
    }
  }
  zfx_close();
  return "";
}

// A live message of a base as pack carries it.
struct carried {
  uint32_t number;
  bytes header;  // its header's bytes up to its true length, number and data offset zeroed
  bytes body;    // the data its data fields reach from its data offset
  bool operator==(const carried& o) const { return header == o.header && body == o.body; }
};

// The live readable headers of the base in zfx_file, in file order, read
// with a rebuild's steps through the library. The base must not be open.
inline std::vector<carried> carried_messages() {
  std::vector<carried> out;
  if (zfx_open(0) != ZFX_OPEN_OK) return out;
  base_status st;
  uint64_t length = 0;
  zfx_getstatus(&st);
  zfx_filelen(ZFX_HEADER_FILE, &length);
  for (uint64_t at = st.headers_start; at < length;) {
    message m = {};
    m.index.header_offset = static_cast<uint32_t>(at);
    if (zfx_getmsghdr(&m) != ZFX_READ_OK) {
      at += HEADER_BLOCK_LEN;
      continue;
    }
    uint64_t true_length = zfx_full_hdrlen(m);
    if (!(m.header.attr & MSG_DELETED)) {
      carried c;
      c.number = m.header.number;
      c.header.resize(static_cast<size_t>(true_length));
      zfx_readfile(ZFX_HEADER_FILE, at, c.header.data(), static_cast<uint32_t>(true_length), nullptr);
      std::memset(c.header.data() + offsetof(msg_header, number), 0, 4);
      std::memset(c.header.data() + offsetof(msg_header, data_offset), 0, 4);
      uint64_t reach = 0;
      for (uint16_t i = 0; i < m.header.data_field_count; i++) {
        if (m.data_fields[i].length) reach = std::max<uint64_t>(reach, uint64_t{m.data_fields[i].offset} + m.data_fields[i].length);
      }
      c.body.resize(static_cast<size_t>(reach));
      uint32_t got = 0;
      zfx_readfile(ZFX_DATA_FILE, m.header.data_offset, c.body.data(), static_cast<uint32_t>(reach), &got);
      c.body.resize(got);
      out.push_back(c);
    }
    at += zfx_blockround(true_length);
    zfx_releasemsg(m);
  }
  zfx_close();
  return out;
}

// What pack makes of the messages: in the order of their numbers, ties in
// file order.
inline std::vector<carried> in_number_order(std::vector<carried> v) {
  std::stable_sort(v.begin(), v.end(), [](const carried& a, const carried& b) { return a.number < b.number; });
  return v;
}

#endif  // ZFXUTIL_PACK_BASES_H
