// make_corpus.cpp: the seed corpus, made by the library itself.
//
//   make_corpus <folder>
//
// Writes <folder>/rebuild and <folder>/check (whole bases, packed as
// base_input.h says) and <folder>/header (header files and single headers).
// The bases are small: a new empty one, healthy ones, long-used ones with
// deleted messages, broken headers and stale index, maps and counts, a mail
// base, one that keeps no maps, one whose headers start later, and one with
// a header longer than 32,767 bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base_input.h"
#include "sample_base.h"
#include "zfx.h"

namespace {

std::string out_dir;
int written = 0;

void save(const char* kind, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string dir = out_dir + "/" + kind;
  mkdir(dir.c_str(), 0777);
  std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  written++;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Saves the base in the current folder as a seed of every kind.
void save_base(const std::string& name, bool mail_mode) {
  base_input b = read_base();
  b.mail_mode = mail_mode;
  save("rebuild", name, join_input(b));
  save("check", name, join_input(b));
  const std::string& hdr = b.files[IN_ZHD];
  save("header", name, bytes_of(hdr));
  // The first few headers alone, each at offset 0 of its own file.
  for (size_t at = ZFX_STATUS_REGION_LEN, n = 0; at < hdr.size() && n < 3; at += HEADER_BLOCK_LEN, n++)
    save("header", name + "-" + std::to_string(at), bytes_of(hdr.substr(at, 2 * HEADER_BLOCK_LEN)));
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// A header file written byte by byte: a status with headers_start, then
// one header whose fields have the given lengths.
std::string raw_base(uint32_t headers_start, const std::vector<uint16_t>& field_lengths) {
  std::string s(ZFX_BASE_ID, ZFX_ID_LEN);
  put16(s, ZFX_FORMAT_VERSION);
  put16(s, ZFX_STATUS_REGION_LEN);
  put32(s, 9);
  put32(s, 9);
  put32(s, headers_start);
  put32(s, 0);
  put32(s, 0);
  put16(s, 0);
  put16(s, 0);
  s.resize(headers_start, '\0');
  std::string h(ZFX_HEADER_ID, ZFX_ID_LEN);
  put16(h, 0);
  put16(h, ZFX_FORMAT_VERSION);
  uint32_t length = ZFX_MSG_HEADER_LEN;
  for (uint16_t n : field_lengths) length += ZFX_HEADER_FIELD_LEN + n;
  put16(h, static_cast<uint16_t>(length));
  put16(h, 0);
  h.resize(offsetof(msg_header, data_offset), '\0');
  put32(h, 0);  // data_offset
  put16(h, 0);  // no data fields
  const uint16_t types[] = {HF_FROM, HF_TO, HF_SUBJECT, 0x77};
  for (size_t i = 0; i < field_lengths.size(); i++) {
    put16(h, types[i % 4]);
    put16(h, field_lengths[i]);
    h.append(field_lengths[i], static_cast<char>('a' + i));
  }
  h.resize(zfx_blockround(h.size()), '\0');
  return s + h;
}

void save_raw(const std::string& name, const std::string& hdr) {
  base_input b;
  b.present[IN_ZHD] = true;
  b.files[IN_ZHD] = hdr;
  b.data_blocks = 3;
  save("rebuild", name, join_input(b));
  save("check", name, join_input(b));
  save("header", name, bytes_of(hdr.substr(hdr.size() > ZFX_STATUS_REGION_LEN ? ZFX_STATUS_REGION_LEN : 0)));
}

bool make(const std::string& name, sample_options o) {
  std::strcpy(zfx_file, scratch_base());
  for (const char* ext : BASE_EXTENSIONS) unlink((std::string(scratch_base()) + "." + ext).c_str());
  sample_base s = make_sample_base(o);
  if (!s.made) {
    std::fprintf(stderr, "make_corpus: %s: %s\n", name.c_str(), s.error.c_str());
    return false;
  }
  save_base(name, o.mail_mode);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <folder>\n");
    return 2;
  }
  out_dir = argv[1];
  mkdir(out_dir.c_str(), 0777);
  enter_scratch_folder("corpus");

  sample_options o;
  o.longest_body = 200;
  o.stale = false;
  o.deleted_every = 0;
  bool ok = true;
  o.messages = 0;
  ok &= make("empty", o);
  o.messages = 5;
  ok &= make("healthy", o);
  o.messages = 4;
  o.longest_body = 0;
  ok &= make("no-bodies", o);
  o.longest_body = 200;
  o.messages = 8;
  o.seed = 2;
  o.deleted_every = 3;
  o.stale = true;
  ok &= make("used", o);
  o.messages = 12;
  o.seed = 3;
  o.broken_every = 4;
  o.deleted_every = 5;
  o.mail_mode = true;
  ok &= make("mail-broken", o);
  o.mail_mode = false;
  o.broken_every = 0;
  o.messages = 6;
  o.seed = 4;
  o.attributes = STATUS_APPEND_ONLY;
  ok &= make("append-only", o);

  save_raw("late-start", raw_base(64, {5, 3, 7}));
  save_raw("long-header", raw_base(ZFX_STATUS_REGION_LEN, {20000, 10, 13000}));
  save_raw("field-past-length", [] {
    std::string s = raw_base(ZFX_STATUS_REGION_LEN, {5, 3, 7});
    s[ZFX_STATUS_REGION_LEN + offsetof(msg_header, length)] = 90;  // the length ends inside the third field
    return s;
  }());
  std::fprintf(stderr, "make_corpus: %d seeds in %s\n", written, out_dir.c_str());
  return ok ? 0 : 1;
}
