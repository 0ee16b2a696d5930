// header_view.cpp: the walk over a header's bytes in memory, the slot rule
// it applies, and the step from one header position to the next.
#include "header_view.h"

#include <cstring>

namespace {

// The bytes [at, at + n) are needed: true when they are given. Otherwise
// the walk stops, cut short at the end of the file (code) or waiting for
// more of it.
bool have_bytes(size_t have, bool at_end, uint64_t at, uint64_t n, zfx_header_view* view, int16_t* code, int16_t cut) {
  if (at + n <= have) return true;
  if (at_end) {
    *code = cut;
  } else {
    view->need = static_cast<uint32_t>(at + n);
    *code = ZFX_VIEW_MORE;
  }
  return false;
}

}  // namespace

zfx_slot zfx_field_slot(uint16_t type, bool from_set, bool* relayed) {
  switch (type) {
    case HF_FROM:
      if (!from_set) return ZFX_SLOT_FROM;
      *relayed = true;  // a second sender
      return ZFX_SLOT_NONE;
    case HF_FROM_CODE: return *relayed ? ZFX_SLOT_NONE : ZFX_SLOT_FROM_CODE;
    case HF_FROM_ROUTE_KIND: return *relayed ? ZFX_SLOT_NONE : ZFX_SLOT_FROM_ROUTE_KIND;
    case HF_FROM_ROUTE: return *relayed ? ZFX_SLOT_NONE : ZFX_SLOT_FROM_ROUTE_DATA;
    case HF_FROM_NUMBER: return *relayed ? ZFX_SLOT_NONE : ZFX_SLOT_FROM_NUMBER;
    case HF_ALT: return ZFX_SLOT_ALT;
    case HF_ALT_CODE: return ZFX_SLOT_ALT_CODE;
    case HF_ALT_ROUTE_KIND: return ZFX_SLOT_ALT_ROUTE_KIND;
    case HF_ALT_ROUTE: return ZFX_SLOT_ALT_ROUTE_DATA;
    case HF_ALT_NUMBER: return ZFX_SLOT_ALT_NUMBER;
    case HF_TO: return ZFX_SLOT_TO;
    case HF_TO_CODE: return ZFX_SLOT_TO_CODE;
    case HF_TO_ROUTE_KIND: return ZFX_SLOT_TO_ROUTE_KIND;
    case HF_TO_ROUTE: return ZFX_SLOT_TO_ROUTE_DATA;
    case HF_TO_NUMBER: return ZFX_SLOT_TO_NUMBER;
    case HF_RELAYED:
      *relayed = true;
      return ZFX_SLOT_NONE;
    case HF_SUBJECT: return ZFX_SLOT_SUBJECT;
    default: return ZFX_SLOT_NONE;  // kept in the field arrays only
  }
}

int16_t zfx_view_header(const uint8_t* bytes, size_t have, bool at_end, zfx_header_view* view) {
  int16_t code = 0;
  std::memset(view->present, 0, sizeof view->present);
  view->need = 0;
  msg_header& h = view->header;
  if (!have_bytes(have, at_end, 0, sizeof h, view, &code, ZFX_READ_SHORT)) return code;
  std::memcpy(&h, bytes, sizeof h);
  if (!zfx_header_id_readable(h)) return ZFX_READ_NOT_A_HEADER;
  if (!zfx_header_version_readable(h)) return ZFX_READ_TOO_OLD;

  // consumed counts the header's bytes walked so far, as the reader does.
  uint32_t consumed = sizeof(msg_header);
  view->data_fields = bytes + consumed;
  view->data_length = 0;
  unsigned records = 0;
  while (records < h.data_field_count && h.length > consumed) {
    if (!have_bytes(have, at_end, consumed, sizeof(data_field), view, &code, ZFX_READ_DATA_FIELD_CUT)) return code;
    data_field f;
    std::memcpy(&f, bytes + consumed, sizeof f);
    view->data_length += f.length;
    records++;
    consumed += sizeof(data_field);
  }
  if (records < h.data_field_count) return ZFX_READ_DATA_FIELDS_CUT;

  bool relayed = false;
  while (h.length > consumed) {
    if (!have_bytes(have, at_end, consumed, sizeof(header_field), view, &code, ZFX_READ_FIELD_CUT)) return code;
    header_field f;
    std::memcpy(&f, bytes + consumed, sizeof f);
    consumed += sizeof f;
    if (!have_bytes(have, at_end, consumed, f.length, view, &code, ZFX_READ_FIELD_DATA_CUT)) return code;
    zfx_slot s = zfx_field_slot(f.type, view->present[ZFX_SLOT_FROM], &relayed);
    if (s != ZFX_SLOT_NONE) {
      view->present[s] = true;
      view->slot[s] = {reinterpret_cast<const char*>(bytes + consumed), f.length};
    }
    consumed += f.length;
  }

  if (!view->present[ZFX_SLOT_FROM] || !view->present[ZFX_SLOT_TO] || !view->present[ZFX_SLOT_SUBJECT]) return ZFX_READ_NO_TEXTS;
  view->length = consumed;
  return ZFX_READ_OK;
}

zfx_span zfx_view_text(const zfx_header_view& view, zfx_slot slot) {
  if (!view.present[slot]) return {"", 0};
  zfx_span s = view.slot[slot];
  const void* nul = std::memchr(s.data, 0, s.length);
  if (nul) s.length = static_cast<uint16_t>(static_cast<const char*>(nul) - s.data);
  return s;
}

uint64_t zfx_nextheader(uint32_t offset, int16_t read, const message& msg) {
  return zfx_header_next(offset, read == ZFX_READ_OK ? zfx_full_hdrlen(msg) : ZFX_NO_HEADER);
}
