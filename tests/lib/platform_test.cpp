#include "zfx_test.h"
TEST_F(BaseTest, Placeholder) { EXPECT_EQ(zfx_open(0), 0); }
