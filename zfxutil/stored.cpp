// stored.cpp: a message's header and data as one record.
#include "stored.h"

// Fills the record from the header first, so that each data field's bytes can then be read
// straight into their own string.
bool read_stored(const message& m, message_text* out) {
  message_text_from_header(m, out);
  for (uint16_t i = 0; i < m.header.data_field_count; i++) {
    std::string& bytes = out->data_fields[i].bytes;
    uint32_t length = m.data_fields[i].length;
    bytes.resize(length);
    uint32_t got = 0;
    // An empty field counts as read without calling zfx_readdata.
    int16_t r = length == 0 ? int16_t{ZFX_DATA_OK} : zfx_readdata(m, i, 0, bytes.data(), length, &got);
    if (r != ZFX_DATA_OK) {
      bytes.resize(got);
      return false;
    }
  }
  return true;
}
