// posting.cpp: composing a message and posting it.
#include "posting.h"

#include <cstring>
#include <string>

#include "base.h"
#include "cli.h"

int compose_message(const message_text& t, composed* out, int* field) {
  *field = -1;
  zfx_newmsg(&out->m, t.index_time);
  msg_header& h = out->m.header;
  message_text_to_header(t, &h);
  // The id and number are set after the header is filled from t, so these values stand whatever t
  // carried.
  std::memcpy(h.id, ZFX_HEADER_ID, ZFX_ID_LEN);
  h.number = 0;
  for (size_t i = 0; i < t.header_fields.size(); i++) {
    const field_bytes& f = t.header_fields[i];
    // The length is narrowed to 16 bits, so an oversized field has to be refused before this call;
    // post compares each one with FIELD_BYTES_MAX.
    int16_t r = zfx_addhfield(&out->m, f.type, static_cast<uint16_t>(f.bytes.size()), f.bytes.data());
    if (r == ZFX_HFIELD_TOO_LONG) {
      *field = static_cast<int>(i);
      return COMPOSE_TOO_LONG;
    }
    if (r != ZFX_HFIELD_OK) return COMPOSE_NO_MEMORY;
  }
  for (const field_bytes& d : t.data_fields) {
    int16_t r = zfx_adddfield(&out->m, d.type, static_cast<uint32_t>(d.bytes.size()));
    // *field is still -1 here, which tells the caller that no single header field is to blame.
    if (r == ZFX_DFIELD_TOO_LONG) return COMPOSE_TOO_LONG;
    if (r != ZFX_DFIELD_OK) return COMPOSE_NO_MEMORY;
    // Only the address is kept: the strings in t must stay alive and unchanged until the message
    // is posted. Entries follow the order of the data fields added to the record.
    out->data.push_back(d.bytes.data());
  }
  return 0;
}

void release_composed(composed* c) {
  zfx_releasemsg(c->m);
  // Emptied so that the struct keeps no pointers to the buffers just released.
  c->m = message{};
  c->data.clear();
}

int post_composed(zfx_base* base, composed* c, uint32_t* number) {
  int16_t r = zfx_post_record(base, &c->m, c->data.data(), number);
  if (r == ZFX_OK) return 0;
  // The message is in the base by now, so the text gives its number although the exit status
  // reports failure; posting it again would add a second copy.
  if (r == ZFX_E_NOT_ON_DISK) {
    return fail(EXIT_REFUSED, "message %lu was added, but it could not be flushed to the disk (%s)",
                static_cast<unsigned long>(*number), failure_reason(base).c_str());
  }
  // A result of 0 means that no message was printed for this failure, so the general one below is
  // used.
  int reported = report_handle_failure(base, 0);
  if (reported != 0) return reported;
  return fail(EXIT_REFUSED, "the message was not added: %s", failure_reason(base).c_str());
}

int post_composed_batch(zfx_base* base, std::vector<composed>* batch, std::vector<uint32_t>* numbers) {
  size_t n = batch->size();
  // Zeroed before the call, so that a message the library never reaches reads as not posted.
  numbers->assign(n, 0);
  std::vector<message> records;
  std::vector<const void* const*> data;
  records.reserve(n);
  data.reserve(n);
  for (composed& c : *batch) {
    records.push_back(c.m);  // the record's buffers stay the composed one's
    data.push_back(c.data.data());
  }
  size_t posted = 0;
  int16_t r = zfx_post_records(base, records.data(), data.data(), n, numbers->data(), &posted);
  if (r == ZFX_OK) return 0;
  if (r == ZFX_E_NOT_ON_DISK) {
    return fail(EXIT_REFUSED, "messages up to %lu were added, but they could not be flushed to the disk (%s)",
                static_cast<unsigned long>(records[n - 1].header.number), failure_reason(base).c_str());
  }
  int reported = report_handle_failure(base, 0);
  if (reported != 0) return reported;
  return fail(EXIT_REFUSED, "the message was not added: %s", failure_reason(base).c_str());
}
