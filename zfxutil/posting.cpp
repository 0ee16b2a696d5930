// posting.cpp: composing a message and adding it.
#include "posting.h"

#include <cstdio>
#include <cstring>

#include "base.h"
#include "cli.h"

namespace {

// Points the record's text slots at the texts that the header reader would
// take for the keys: the first sender, the last recipient and subject, the
// recipient's last number, and the sender's last number before the message
// is marked relayed (a second sender, or HF_RELAYED).
void point_key_texts(composed* c) {
  message& m = c->m;
  bool relayed = false;
  for (const field_bytes& f : c->text.header_fields) {
    const char* text = f.bytes.c_str();
    switch (f.type) {
      case HF_FROM:
        if (!m.from) m.from = const_cast<char*>(text);
        else relayed = true;
        break;
      case HF_RELAYED: relayed = true; break;
      case HF_FROM_NUMBER:
        if (!relayed) m.from_number = const_cast<char*>(text);
        break;
      case HF_TO: m.to = const_cast<char*>(text); break;
      case HF_TO_NUMBER: m.to_number = const_cast<char*>(text); break;
      case HF_SUBJECT: m.subject = const_cast<char*>(text); break;
      default: break;
    }
  }
}

// Takes the data blocks and writes the data fields there; the status lock
// is held. Sets header.data_offset.
int store_data(composed* c, const base_status& st, int16_t wait) {
  uint32_t length = zfx_msgdatlen(c->m);
  if (length == 0) return 0;
  int32_t at;
  if (st.attributes & STATUS_APPEND_ONLY) {
    at = zfx_tailofdata();
  } else {
    int r = hold_file(ZFX_DATA_MAP, wait, true);
    if (r != 0) return r;
    at = zfx_allocdata(length, 1);
    if (zfx_close_da() != ZFX_CLOSE_OK) at = ZFX_NO_OFFSET;
  }
  if (at == ZFX_NO_OFFSET)
    return fail(EXIT_REFUSED, "no data blocks for the message: %s could not be written", base_file(ZFX_DATA_MAP).c_str());
  c->m.header.data_offset = static_cast<uint32_t>(at);
  for (uint16_t i = 0; i < c->m.header.data_field_count; i++) {
    const std::string& bytes = c->data[i];
    if (bytes.empty()) continue;
    int16_t w = zfx_writedata(c->m, i, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (w == ZFX_DATA_OUTSIDE) return fail(EXIT_REFUSED, "the data file has no room for the message below 4 GiB");
    if (w != ZFX_DATA_OK)
      return fail(EXIT_REFUSED, "cannot write the message's data to %s", base_file(ZFX_DATA_FILE).c_str());
  }
  return 0;
}

}  // namespace

int compose_message(const message_text& t, uint16_t key_mode, composed* out, int* field) {
  *field = -1;
  out->text = t;
  zfx_newmsg(&out->m, t.index_time);
  msg_header& h = out->m.header;
  message_text_to_header(t, &h);
  std::memcpy(h.id, ZFX_HEADER_ID, ZFX_ID_LEN);
  h.number = 0;
  for (size_t i = 0; i < out->text.header_fields.size(); i++) {
    const field_bytes& f = out->text.header_fields[i];
    int16_t r = zfx_addhfield(&out->m, f.type, static_cast<uint16_t>(f.bytes.size()), f.bytes.data());
    if (r == ZFX_HFIELD_TOO_LONG) {
      *field = static_cast<int>(i);
      return COMPOSE_TOO_LONG;
    }
    if (r != ZFX_HFIELD_OK) return COMPOSE_NO_MEMORY;
  }
  for (const field_bytes& d : out->text.data_fields) {
    int16_t r = zfx_adddfield(&out->m, d.type, static_cast<uint32_t>(d.bytes.size()));
    if (r == ZFX_DFIELD_TOO_LONG) return COMPOSE_TOO_LONG;
    if (r != ZFX_DFIELD_OK) return COMPOSE_NO_MEMORY;
    out->data.push_back(d.bytes);
  }
  point_key_texts(out);
  zfx_indexkeys(&out->m, key_mode);
  return 0;
}

void release_composed(composed* c) {
  zfx_releasemsg(c->m);
  c->m = message{};
  c->data.clear();
}

int add_composed(composed* c, int16_t wait) {
  base_status st;
  int r = lock_status(wait, &st);
  if (r != 0) return r;
  r = store_data(c, st, wait);
  if (r != 0) {
    zfx_unlockzfxhdr();
    return r;
  }
  uint16_t storage = (st.attributes & STATUS_APPEND_ONLY) ? STORE_APPEND_ONLY : STORE_FIRST_FIT;
  bool has_data = zfx_msgdatlen(c->m) > 0;
  int16_t added = zfx_addmsg(&c->m, &st, storage, wait);
  if (added == ZFX_ADD_OK) return 0;
  zfx_unlockzfxhdr();  // zfx_addmsg gives it up; ZFX_LOCK_NOT_HELD then
  if (added == ZFX_ADD_NOT_ON_DISK) {
    return fail(EXIT_REFUSED, "message %lu was added, but it could not be flushed to the disk (zfx_addmsg returned %d)",
                static_cast<unsigned long>(c->m.header.number), added);
  }
  // zfx_addmsg opens the header map itself: one that may only be read
  // leaves no header space, and the system says why.
  std::string map;
  if (added == ZFX_ADD_NO_SPACE && storage != STORE_APPEND_ONLY &&
      zfx_oserror(ZFX_HEADER_MAP, nullptr, 0) != ZFX_OSERROR_NONE)
    map = "; " + base_file(ZFX_HEADER_MAP) + " cannot be written" + system_reason(ZFX_HEADER_MAP);
  return fail(EXIT_REFUSED, "the message was not added (zfx_addmsg returned %d)%s%s", added, map.c_str(),
              has_data ? "; the blocks taken for its data stay taken until reknit runs" : "");
}
