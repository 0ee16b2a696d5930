// header_fuzz.cpp: arbitrary bytes as a header file, read by the header
// reader at every header block and at an offset the input chooses.
//
// A read that fails leaves no buffers and keeps index and index_position; a
// read that succeeds gives a record whose text slots are strings inside its
// own field buffers, whose lengths add up, and which the writer puts down
// so that reading it back gives the same record. With an allocation made to
// fail, the read fails with -3 and leaves nothing behind (leaks are found
// by the fuzzer's leak check).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base_input.h"
#include "fileset.h"
#include "zfx.h"

namespace {

const char TARGET[] = "header_fuzz";
constexpr unsigned MAX_POSITIONS = 48;

zp_stream* open_stream(const char* name, void* buffer) {
  zp_file* f = nullptr;
  if (zp_open(name, ZP_DENY_NONE, &f) != ZP_OK) broken(TARGET, std::string("cannot open ") + name);
  zp_stream* s = zp_stream_attach(f);
  if (!s) broken(TARGET, "no stream");
  zp_stream_setbuf(s, buffer, ZP_FULL, ZFX_HDR_BUFFER);
  return s;
}

char header_buffer[ZFX_HDR_BUFFER];
char copy_buffer[ZFX_HDR_BUFFER];
zp_stream* copy = nullptr;  // the header file the writer puts a record into
std::string copy_name, header_name;

bool holds_nothing(const message& m) {
  return !m.data_fields && !m.header_fields && !m.header_field_data && !m.to && !m.to_number && !m.from &&
         !m.from_number && !m.alt && !m.alt_number && !m.subject && !m.to_route.data && !m.from_route.data &&
         !m.alt_route.data;
}

// A slot points at one of the record's field buffers (or is null).
bool is_field(const message& m, const char* slot) {
  if (!slot) return true;
  for (uint16_t i = 0; i < m.header_field_count; i++) {
    if (m.header_field_data[i] == slot) return true;
  }
  return false;
}

void check_read(const message& m, uint32_t at) {
  std::string where = " (header at " + std::to_string(at) + ")";
  if (!m.from || !m.to || !m.subject) broken(TARGET, "read without from, to or subject" + where);
  if (m.header.data_field_count && !m.data_fields) broken(TARGET, "no data field records" + where);
  if (m.header_field_count && (!m.header_fields || !m.header_field_data)) broken(TARGET, "no field arrays" + where);
  for (uint16_t i = 0; i < m.header_field_count; i++) {
    const char* data = m.header_field_data[i];
    if (!data) broken(TARGET, "a field without a buffer" + where);
    if (data[m.header_fields[i].length] != 0) broken(TARGET, "a field buffer not ended by a zero byte" + where);
  }
  const char* slots[] = {m.to, m.to_number, m.from, m.from_number, m.alt, m.alt_number, m.subject,
                         m.to_route.data, m.from_route.data, m.alt_route.data};
  for (const char* s : slots) {
    if (!is_field(m, s)) broken(TARGET, "a slot points outside the field buffers" + where);
  }
  uint64_t full = zfx_full_hdrlen(m);
  if (full < m.header.length) broken(TARGET, "fewer header bytes read than its length" + where);
  if (static_cast<uint16_t>(zfx_msghdrlen(m)) != static_cast<uint16_t>(full))
    broken(TARGET, "zfx_msghdrlen is not the length in 16 bits" + where);
  uint32_t sum = 0;
  for (uint16_t i = 0; i < m.header.data_field_count; i++) sum += m.data_fields[i].length;
  if (zfx_msgdatlen(m) != sum) broken(TARGET, "zfx_msgdatlen is not the sum" + where);
}

bool same_record(const message& a, const message& b) {
  if (std::memcmp(&a.header, &b.header, sizeof a.header) != 0) return false;
  if (a.header_field_count != b.header_field_count) return false;
  for (uint16_t i = 0; i < a.header.data_field_count; i++) {
    if (std::memcmp(&a.data_fields[i], &b.data_fields[i], sizeof(data_field)) != 0) return false;
  }
  for (uint16_t i = 0; i < a.header_field_count; i++) {
    const header_field &x = a.header_fields[i], &y = b.header_fields[i];
    if (x.type != y.type || x.length != y.length) return false;
    if (std::memcmp(a.header_field_data[i], b.header_field_data[i], x.length) != 0) return false;
  }
  auto field = [](const message& m, const char* slot) {
    for (uint16_t i = 0; i < m.header_field_count; i++) {
      if (m.header_field_data[i] == slot) return static_cast<int>(i);
    }
    return -1;
  };
  const message* r[2] = {&a, &b};
  int idx[2][10];
  for (int k = 0; k < 2; k++) {
    const message& m = *r[k];
    const char* slots[] = {m.to, m.to_number, m.from, m.from_number, m.alt, m.alt_number, m.subject,
                           m.to_route.data, m.from_route.data, m.alt_route.data};
    for (int s = 0; s < 10; s++) idx[k][s] = field(m, slots[s]);
  }
  if (std::memcmp(idx[0], idx[1], sizeof idx[0]) != 0) return false;
  return a.to_code == b.to_code && a.from_code == b.from_code && a.alt_code == b.alt_code &&
         a.to_route.kind == b.to_route.kind && a.from_route.kind == b.from_route.kind &&
         a.alt_route.kind == b.alt_route.kind;
}

// Writes the record into the copy and reads it back from there.
void round_trip(const message& m, uint32_t at) {
  zp_stream* hdr = zfx_set.hdr;
  zfx_set.hdr = copy;
  zp_stream_set_size(copy, 0);
  message w = m;
  w.index.header_offset = 0;
  int16_t r = zfx_writemsghdr(w);
  if (r != ZFX_WRITE_OK) broken(TARGET, "zfx_writemsghdr returned " + std::to_string(r));
  message back = {};
  r = zfx_getmsghdr(&back);
  zfx_set.hdr = hdr;
  if (r != ZFX_READ_OK) broken(TARGET, "a written header does not read back: " + std::to_string(r) + " (header at " + std::to_string(at) + ")");
  if (!same_record(m, back)) broken(TARGET, "a written header reads back differently (header at " + std::to_string(at) + ")");
  int64_t length = zp_stream_length(copy);
  if (length < 0 || length % HEADER_BLOCK_LEN != 0) broken(TARGET, "a written header is not whole header blocks");
  zfx_releasemsg(back);
}

void read_at(uint32_t at, uint32_t salt) {
  message m = {};
  m.index.header_offset = at;
  m.index.number = 0x55AA55AA;
  m.index_position = 0x12345678;
  int16_t r = zfx_getmsghdr(&m);
  if (m.index.header_offset != at || m.index.number != 0x55AA55AA || m.index_position != 0x12345678)
    broken(TARGET, "the read did not keep index and index_position");
  if (r != ZFX_READ_OK) {
    if (r < ZFX_READ_TOO_OLD || r > ZFX_READ_SHORT) broken(TARGET, "unknown code " + std::to_string(r));
    if (!holds_nothing(m)) broken(TARGET, "a failed read left buffers, code " + std::to_string(r));
    return;
  }
  check_read(m, at);
  round_trip(m, at);
  bool allocates = m.header.data_field_count != 0 || m.header_field_count != 0;
  zfx_releasemsg(m);

  // The same read with one of its allocations failing.
  for (unsigned k : {1u, 2u, 3u + salt % 29}) {
    message f = {};
    f.index.header_offset = at;
    zp_fail_alloc(k);
    r = zfx_getmsghdr(&f);
    zp_fail_alloc(0);
    if (r == ZFX_READ_OK) {
      if (k == 1 && allocates) broken(TARGET, "a read succeeded without its first allocation");
      check_read(f, at);
      zfx_releasemsg(f);
    } else if (r != ZFX_READ_NO_MEMORY) {
      broken(TARGET, "a failed allocation gave " + std::to_string(r));
    } else if (!holds_nothing(f)) {
      broken(TARGET, "a failed allocation left buffers");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_scratch_folder("header");
  copy_name = scratch_file("COPY.ZHD");
  header_name = scratch_file("HDR.ZHD");
  int fd = open(copy_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  close(fd);
  copy = open_stream(copy_name.c_str(), copy_buffer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(header_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) broken(TARGET, "cannot write the header file");
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) broken(TARGET, "cannot write the header file");
    done += static_cast<size_t>(n);
  }
  close(fd);
  zfx_set.hdr = open_stream(header_name.c_str(), header_buffer);
  uint32_t salt = 0;
  for (size_t i = 0; i < size && i < 64; i++) salt = salt * 31 + data[i];
  unsigned positions = 0;
  for (uint64_t at = 0; at < size && positions < MAX_POSITIONS; at += HEADER_BLOCK_LEN, positions++)
    read_at(static_cast<uint32_t>(at), salt + positions);
  // An offset of the input's choosing: anywhere in the file or just past it.
  read_at(size ? salt % static_cast<uint32_t>(size + 1) : 0, salt);
  read_at(0xFFFFFFF0u, salt);
  zp_stream_close(zfx_set.hdr);
  zfx_set.hdr = nullptr;
  return 0;
}
