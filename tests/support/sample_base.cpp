// sample_base.cpp: a long-used base, made through the library.
#include "sample_base.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "post_message.h"
#include "zfx.h"

namespace {

struct rng {
  uint64_t s;
};

// An xorshift generator with a multiplied output, of which the upper 32 bits are returned. A state
// of zero would stay zero for ever; make_sample_base avoids it because a 32-bit seed cannot clear
// the upper half of the constant it is combined with.
uint32_t next(rng& r) {
  r.s ^= r.s >> 12;
  r.s ^= r.s << 25;
  r.s ^= r.s >> 27;
  return static_cast<uint32_t>((r.s * 0x2545F4914F6CDD1DULL) >> 32);
}

// Gives 0 to n - 1. With n 0 it returns 0 and draws nothing, so the sequence does not advance.
uint32_t below(rng& r, uint32_t n) { return n == 0 ? 0 : next(r) % n; }

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Little-endian: the bytes 10 01 00 00 (hex) give 0x110, that is 272. The top byte is cast first
// so that the shift cannot reach the sign bit of an int.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> noise(rng& r, size_t n) {
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(next(r));
  return b;
}

const char* const NAMES[] = {"Anna Abels", "Bert Brandt", "Carla Claes", "Dirk Dekker", "Elke Engel",
                             "Frank Falk", "Greta Gerrits", "Hans Hofman", "Sysop", "All"};

}  // namespace

std::string sample_body(const std::string& subject, size_t length) {
  uint32_t h = 2166136261u;
  for (char c : subject) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  std::string body(length, ' ');
  // The subject's hash picks the first letter and each next one is 7 further on, modulo 26: from
  // 'a' the text runs a, h, o, v, c. The length does not enter the hash, so a shorter body is the
  // beginning of a longer one.
  for (size_t i = 0; i < length; i++) body[i] = static_cast<char>('a' + (h + i * 7) % 26);
  return body;
}

sample_base make_sample_base(const sample_options& o) {
  sample_base out;
  rng r{0x9E3779B97F4A7C15ULL ^ o.seed};
  std::string base = zfx_file;
  if (zfx_open(0) != ZFX_OPEN_OK || zfx_initbase(7, 8, 9, o.attributes, 0) != ZFX_INIT_OK) {
    zfx_close();
    out.error = "the base could not be created";
    return out;
  }
  uint16_t storage = (o.attributes & STATUS_APPEND_ONLY) ? STORE_APPEND_ONLY : STORE_FIRST_FIT;
  for (unsigned i = 0; i < o.messages; i++) {
    post_spec p;
    p.from = NAMES[below(r, 10)];
    p.to = NAMES[below(r, 10)];
    p.subject = std::string(below(r, 4) == 0 ? "Re: " : "") + "message " + std::to_string(o.seed) + "-" +
                std::to_string(i) + std::string(below(r, 40), '.');
    p.body = sample_body(p.subject, below(r, o.longest_body + 1));
    p.from_number = std::to_string(below(r, 500));
    p.to_number = std::to_string(below(r, 500));
    if (below(r, 5) == 0) p.extra = std::string(150 + below(r, 250), 'x');
    p.index_time = 1700000000u + i;
    p.mail_mode = o.mail_mode;
    p.storage = storage;
    post_outcome got = post_message(p, 0);
    if (got.stage != POST_DONE) {
      zfx_close();
      out.error = "message " + std::to_string(i) + " was not added: stage " + std::to_string(got.stage) +
                  ", code " + std::to_string(got.code);
      return out;
    }
  }
  // The files are read and rewritten directly from here on, so the library has to let go of them
  // first.
  zfx_close();

  std::vector<uint8_t> hdr = slurp(base + ".ZHD");
  std::vector<uint8_t> idx = slurp(base + ".ZID");
  // Index order is file order here: nothing was freed while posting.
  for (size_t k = 0; (k + 1) * 20 <= idx.size(); k++) {
    // An index entry takes 20 bytes and holds the header's offset at byte 8.
    uint32_t at = get32(idx, k * 20 + 8);
    uint16_t length = static_cast<uint16_t>(hdr[at + 8] | (hdr[at + 9] << 8));
    // The subfields follow 70 fixed bytes and 10 bytes for each item counted at 68: a header at
    // 256 with two items has them from 256 + 70 + 20 = 346.
    size_t p = at + 70 + 10 * (hdr[at + 68] | (hdr[at + 69] << 8));
    std::string subject;
    while (p + 4 <= at + length) {
      uint16_t type = static_cast<uint16_t>(hdr[p] | (hdr[p + 1] << 8));
      uint16_t n = static_cast<uint16_t>(hdr[p + 2] | (hdr[p + 3] << 8));
      if (type == 0x60) subject.assign(reinterpret_cast<const char*>(&hdr[p + 4]), n);
      p += 4 + n;
    }
    unsigned number = static_cast<unsigned>(k + 1);
    // Tested before deletion, so a message that both intervals hit counts as broken only: with 6
    // and 9, number 18 is broken and not deleted.
    if (o.broken_every && number % o.broken_every == 0) {
      std::memset(&hdr[at], 0, 256);
      out.broken++;
      continue;
    }
    if (o.deleted_every && number % o.deleted_every == 0) {
      hdr[at + 10] |= MSG_DELETED;
      out.deleted++;
    } else {
      out.live.push_back(subject);
    }
    if (o.stale) set32(hdr, at + 32, below(r, 100000));
  }
  if (o.stale) {
    set32(hdr, 8, below(r, 100000));
    set32(hdr, 12, below(r, 100000));
    // The true index is already in idx, which the loop above needed; only now may the file be
    // overwritten.
    spill(base + ".ZID", noise(r, below(r, 4000)));
    if (!(o.attributes & STATUS_APPEND_ONLY)) {
      spill(base + ".ZDA", noise(r, below(r, 3000)));
      spill(base + ".ZHA", noise(r, below(r, 3000)));
    }
  }
  spill(base + ".ZHD", hdr);
  out.made = true;
  return out;
}
