// post_fuzz.cpp: messages added one by one and in batches give the same
// base.
//
// The input is a run of steps, a byte each with the bytes it takes after
// it: add a message (the lengths of its sender, subject and body), end the
// batch, or delete a message, freeing its blocks or not. The same run goes
// to two bases of one kind (with maps, or without, as the first byte says):
// one adds every message by itself, the other a batch at a time. After each
// batch both have given the same numbers, and at the end their files are
// the same, byte for byte, and the check finds them sound.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base_input.h"
#include "zfx.h"

namespace {

const char TARGET[] = "post_fuzz";

constexpr size_t MOST_MESSAGES = 160;

struct planned {
  std::string from, subject, body;
};

struct reader {
  const uint8_t* data;
  size_t size, at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

zfx_base* made(const char* name, uint16_t attributes) {
  zfx_options o;
  zfx_options_default(&o);
  o.attributes = attributes;
  o.force = 1;
  zfx_base* b = nullptr;
  if (zfx_base_create(scratch_file(name).c_str(), &o, &b) != ZFX_OK) broken(TARGET, std::string("cannot create ") + name);
  return b;
}

zfx_post_fields fields_of(const planned& s, uint32_t k) {
  zfx_post_fields p = {};
  p.from = s.from.c_str();
  p.to = "All";
  p.subject = s.subject.c_str();
  p.body = s.body.data();
  p.body_length = static_cast<uint32_t>(s.body.size());
  p.index_time = 1700000000u + k;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_scratch_folder("post");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader in{data, size};
  uint16_t attributes = in.next() & 1 ? STATUS_APPEND_ONLY : 0;
  zfx_base* one = made("ONE", attributes);
  zfx_base* many = made("MANY", attributes);
  std::vector<planned> batch;
  std::vector<uint32_t> numbers;  // of both, as given so far
  uint32_t added = 0;
  auto end_batch = [&] {
    if (batch.empty()) return;
    std::vector<zfx_post_fields> fs;
    std::vector<uint32_t> singles;
    for (size_t i = 0; i < batch.size(); i++) {
      fs.push_back(fields_of(batch[i], added + static_cast<uint32_t>(i)));
      uint32_t n = 0;
      if (zfx_post(one, &fs.back(), &n) != ZFX_OK) broken(TARGET, "a post failed");
      singles.push_back(n);
    }
    std::vector<uint32_t> got(fs.size());
    size_t posted = 0;
    if (zfx_post_many(many, fs.data(), fs.size(), got.data(), &posted) != ZFX_OK || posted != fs.size())
      broken(TARGET, "a batch failed");
    if (got != singles) broken(TARGET, "a batch gave other numbers");
    numbers.insert(numbers.end(), got.begin(), got.end());
    added += static_cast<uint32_t>(batch.size());
    batch.clear();
  };
  while (in.more() && added + batch.size() < MOST_MESSAGES) {
    uint8_t step = in.next();
    switch (step % 8) {
      case 5:
        end_batch();
        break;
      case 6:
      case 7: {
        end_batch();
        uint8_t which = in.next();
        if (numbers.empty()) break;
        uint32_t number = numbers[which % numbers.size()];
        int free = step % 8 == 6;
        int16_t a = zfx_delete(one, number, free), b = zfx_delete(many, number, free);
        if (a != b) broken(TARGET, "a deletion went otherwise");
        break;
      }
      default: {
        planned s;
        s.from = "Poster" + std::string(in.next() % 300u, 'f');
        s.subject = "s" + std::string(static_cast<size_t>(in.next()) * 3u, 'u');
        uint8_t body = in.next();
        if (body % 5 != 0) s.body.assign(static_cast<size_t>(body) * 11u, static_cast<char>('a' + body % 26));
        batch.push_back(s);
      }
    }
  }
  end_batch();
  zfx_base_close(one);
  zfx_base_close(many);
  for (const char* ext : {"ZHD", "ZDT", "ZID", "ZDA", "ZHA"}) {
    if (file_bytes(scratch_file("ONE") + "." + ext) != file_bytes(scratch_file("MANY") + "." + ext))
      broken(TARGET, std::string("the ") + ext + " files differ");
  }
  zfx_check_report report = {};
  zfx_check_options check = {};
  if (zfx_check_base(scratch_file("MANY").c_str(), nullptr, &check, &report) != ZFX_OK || report.problems != 0)
    broken(TARGET, "the check found problems");
  zfx_check_release(&report);
  return 0;
}
