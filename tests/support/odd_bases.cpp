// odd_bases.cpp: the damaged bases, byte by byte.
#include "odd_bases.h"

namespace {

header_spec with_data(header_spec h, uint32_t offset, std::vector<uint32_t> lengths, uint16_t attr = 0) {
  h.data_offset = offset;
  h.data_lengths = lengths;
  h.attr = attr;
  return h;
}

// A header whose zero fill holds other bytes.
bytes stale_tail(bytes b) {
  size_t end = b.size();
  while (end > 0 && b[end - 1] == 0) end--;
  for (size_t i = end; i < b.size(); i++) b[i] = 0x5A;
  return b;
}

}  // namespace

bytes cut(bytes b, size_t length) {
  b.resize(length);
  return b;
}

std::vector<odd_base> odd_bases() {
  header_spec a = with_data(simple_header(4, "Alice", "Bob", "first"), 0, {300});
  header_spec b = with_data(simple_header(9, "Bob", "Alice", "Re: first"), 256, {10});
  header_spec gone = with_data(simple_header(2, "Carol", "All", "old"), 512, {700}, MSG_DELETED);
  header_spec big = simple_header(5, "Dave", "All", std::string(33000, 'b'));  // past 32,767 bytes
  header_spec past = simple_header(6, "Eve", "All", "runs past its length");
  past.length = 86;  // ends inside the subject field, which is read whole all the same
  // A header whose last field claims to run on to byte 1000 of the file,
  // over two later headers, while the file ends at 920, inside the last.
  header_spec over = simple_header(3, "A", "B", "s");
  over.fields.push_back({0x77, std::string(879, 'o')});
  header_spec wide = with_data(simple_header(7, "Frank", "All", "wide"), 0, {256});
  wide.fields.push_back({0x33, std::string(5000, 'r')});  // a route of twenty blocks
  header_spec gone_wide = wide;
  gone_wide.attr = MSG_DELETED;
  header_spec zeroed = simple_header(8, std::string("Ann\0ie", 6), std::string("B\0b", 3), std::string("RE:\0 x", 6));
  zeroed.fields.push_back({0x34, std::string("12\0 3", 5)});
  zeroed.fields.push_back({0x04, std::string("\0", 1)});
  base_status late = new_status();
  late.headers_start = 64;
  base_status append_only = new_status(STATUS_APPEND_ONLY);
  bytes zeros(256, 0);
  return {
      // The last header stops short of a whole block: writing it back puts
      // its zero fill past the end of the file.
      {"short last header", new_status(), {header_bytes(a), cut(header_bytes(b), 120)}, 600},
      {"short only header", new_status(), {cut(header_bytes(a), 110)}, 600},
      // Writing back the last header must not make the file long enough for
      // the first to read: the next run would step over the other two.
      {"header running past the end over later ones", new_status(),
       {cut(header_bytes(over), 512), header_bytes(b), cut(header_bytes(a), 120)}, 600},
      {"deleted and zero blocks", new_status(), {header_bytes(gone), zeros, header_bytes(a), zeros, header_bytes(b)}, 1300},
      {"shared data blocks", new_status(), {header_bytes(a), header_bytes(with_data(b, 0, {200}))}, 300},
      {"headers start later", late, {zeros, header_bytes(a), header_bytes(b)}, 600},
      {"header past 32767 bytes", new_status(), {header_bytes(big), header_bytes(b)}, 600},
      {"last field past the length", new_status(), {header_bytes(past), cut(header_bytes(past), 150)}, 0},
      {"data past the data file", new_status(), {header_bytes(with_data(a, 4096, {5000}))}, 600},
      {"status only", new_status(), {}, 0},
      {"keeps no maps", append_only, {header_bytes(a), cut(header_bytes(b), 120)}, 600},
      // Stale bytes after a header's end in its last block (a block that
      // held a longer header before): the rewrite zeroes them.
      {"stale bytes after headers", new_status(), {stale_tail(header_bytes(a)), stale_tail(header_bytes(wide)),
                                                   stale_tail(header_bytes(gone))}, 1300},
      // Data runs next to each other, sharing blocks, and reaching towards
      // 4 GiB and past the data map's end.
      {"data runs near and past the end", new_status(),
       {header_bytes(with_data(a, 0, {300})), header_bytes(with_data(b, 512, {256})),
        header_bytes(with_data(b, 768, {1, 1000})), header_bytes(with_data(a, 1024, {0xFFFFFFFFu})),
        header_bytes(with_data(b, 0xFFFFFF00u, {0xFFFFFFFFu})), header_bytes(with_data(a, 256, {100}))},
       2000},
      // Zero bytes inside texts: each text ends at its first one.
      {"zero bytes inside texts", new_status(), {header_bytes(zeroed), header_bytes(b)}, 600},
      // Headers that reach over many blocks between short ones, wherever
      // a run of blocks may end.
      {"long headers among short ones", new_status(),
       {header_bytes(a), header_bytes(wide), header_bytes(b), header_bytes(gone_wide), header_bytes(big), zeros,
        header_bytes(b), header_bytes(wide), cut(header_bytes(wide), 3000)},
       1300},
  };
}

void write_odd_base(const odd_base& o, const std::string& name) {
  bytes hdr = base_prefix(o.status);
  hdr.resize(o.status.headers_start, 0);
  for (const bytes& p : o.pieces) append(hdr, p);
  write_file(name + ".ZHD", hdr);
  write_file(name + ".ZDT", bytes(o.data_length, 0x44));
  write_file(name + ".ZID", bytes(45, 0xEE));
  write_file(name + ".ZDA", bytes(7, 0xEE));
  write_file(name + ".ZHA", bytes(3, 0xEE));
}
