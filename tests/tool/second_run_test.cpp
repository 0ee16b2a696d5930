// A rebuilt base is rebuilt to itself: the second run changes no byte, on
// bases damaged in several ways, and the first run leaves each one sound.
#include "base_check.h"
#include "zfx_test.h"

namespace {

struct odd_base {
  const char* name;
  base_status status;
  std::vector<bytes> pieces;  // the header file after the status, in order
  size_t data_length;
};

bytes cut(bytes b, size_t length) {
  b.resize(length);
  return b;
}

header_spec with_data(header_spec h, uint32_t offset, std::vector<uint32_t> lengths, uint16_t attr = 0) {
  h.data_offset = offset;
  h.data_lengths = lengths;
  h.attr = attr;
  return h;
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
  };
}

class SecondRunTest : public BaseTest {
 protected:
  std::vector<bytes> snapshot() {
    std::vector<bytes> all;
    for (const char* ext : {"ZHD", "ZDT", "ZID", "ZDA", "ZHA", "ZCH"}) all.push_back(read_file(file(ext)));
    return all;
  }
};

TEST_F(SecondRunTest, ChangesNoByteOfARebuiltBase) {
  for (const odd_base& o : odd_bases()) {
    SCOPED_TRACE(o.name);
    bytes hdr = base_prefix(o.status);
    hdr.resize(o.status.headers_start, 0);
    for (const bytes& p : o.pieces) append(hdr, p);
    write_file(file("ZHD"), hdr);
    write_file(file("ZDT"), bytes(o.data_length, 0x44));
    write_file(file("ZID"), bytes(45, 0xEE));
    write_file(file("ZDA"), bytes(7, 0xEE));
    write_file(file("ZHA"), bytes(3, 0xEE));

    ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
    check_options c;
    c.rebuilt = true;
    base_report r = check_base(c);
    EXPECT_TRUE(r.ok()) << r.summary();
    std::vector<bytes> first = snapshot();
    ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
    EXPECT_EQ(snapshot(), first);
  }
}

TEST_F(SecondRunTest, TheHeaderFileKeepsItsLengthWhenItsLastHeaderIsShort) {
  header_spec a = simple_header(1, "Alice", "Bob", "first");
  header_spec b = simple_header(2, "Bob", "Alice", "second");
  bytes hdr = base_prefix(new_status());
  append(hdr, header_bytes(a));
  append(hdr, cut(header_bytes(b), 100));  // 96 bytes of header: 388 in all
  write_file(file("ZHD"), hdr);
  ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
  bytes expected = base_prefix([] {
    base_status st = new_status();
    st.last_number = st.message_count = 2;
    return st;
  }());
  a.number = 1;
  b.number = 2;
  append(expected, header_bytes(a));
  append(expected, cut(header_bytes(b), 100));
  EXPECT_EQ(read_file(file("ZHD")), expected);
  EXPECT_EQ(read_file(file("ZHA")), (bytes{1, 1}));
}

}  // namespace
