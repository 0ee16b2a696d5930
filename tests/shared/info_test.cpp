// zfxutil info through a node's path names the file system the base lies
// on, and warns where it is a network one, as the volume the nodes share
// is: whether other machines see the base's locks and writes at once is
// that file system's to give.
#include "nodes.h"
#include "zfxutil_run.h"

namespace {

class SharedInfoTest : public SharedBaseTest {};

TEST_F(SharedInfoTest, InfoNamesTheFileSystemAndWarnsOfANetworkOne) {
  ASSERT_EQ(make_base(base_on(NODE_A), {"one"}), "");
  zfx_base* b = nullptr;
  ASSERT_EQ(open_base(base_on(NODE_A), HANDOVER_SECONDS, &b, true), ZFX_OK);
  zfx_fs_info fs;
  ASSERT_EQ(zfx_base_fs(b, &fs), ZFX_OK);
  zfx_base_close(b);
  ASSERT_NE(fs.type[0], '\0');
  run_result r = run_zfxutil({"info", base_on(NODE_B)}, dir_[NODE_B]);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string named = "file system:    " + std::string(fs.type);
  EXPECT_NE(r.out.find(named + (fs.network ? " (a network file system)\n" : "\n")), std::string::npos) << r.out;
  bool warned = r.out.find("\nwarning:        the base lies on a network file system") != std::string::npos;
  EXPECT_EQ(warned, fs.network != 0) << r.out;
}

}  // namespace
