// A rebuilt base is rebuilt to itself: the second run changes no byte, on
// bases damaged in several ways, and the first run leaves each one sound.
#include "base_check.h"
#include "odd_bases.h"
#include "zfx_test.h"

namespace {

class SecondRunTest : public BaseTest {};

TEST_F(SecondRunTest, ChangesNoByteOfARebuiltBase) {
  for (const odd_base& o : odd_bases()) {
    SCOPED_TRACE(o.name);
    write_odd_base(o, base());

    ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
    check_options c;
    c.rebuilt = true;
    base_report r = check_base(c);
    EXPECT_TRUE(r.ok()) << r.summary();
    base_files first = read_base_files(dir_);
    ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
    EXPECT_EQ(first_difference(read_base_files(dir_), first), "");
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
