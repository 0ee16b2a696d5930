// Every result code has a name: each enumerator of the public header's
// result enumerations is what zfx_code_name gives for some operation, and
// every operation has a name of its own.
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "zfx.h"
#include "zfx_test.h"

namespace {

std::string file_text(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The header without its comments.
std::string header_text() {
  std::string raw = file_text(ZFX_PUBLIC_HEADER), out;
  for (size_t at = 0; at < raw.size();) {
    if (raw.compare(at, 2, "/*") == 0) {
      size_t end = raw.find("*/", at + 2);
      at = end == std::string::npos ? raw.size() : end + 2;
    } else {
      out += raw[at++];
    }
  }
  return out;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The enumerators of the header's enumerations (every one but the file
// kinds, the operations and the finding kinds, or that one alone), with
// their names as written.
std::set<std::string> header_codes(const std::string& only = "") {
  std::string header = header_text();
  std::set<std::string> names;
  const std::string start = "typedef enum ";
  for (size_t at = header.find(start); at != std::string::npos; at = header.find(start, at + 1)) {
    size_t open = header.find('{', at), close = header.find('}', at);
    std::string name = header.substr(at + start.size(), open - at - start.size());
    name.erase(name.find_last_not_of(' ') + 1);
    if (only.empty() ? name == "zfx_file_kind" || name == "zfx_op" || name == "zfx_finding_kind" : name != only)
      continue;
    std::string body = header.substr(open + 1, close - open - 1);
    for (size_t k = body.find("ZFX_"); k != std::string::npos; k = body.find("ZFX_", k + 1)) {
      if (k > 0 && name_char(body[k - 1])) continue;
      size_t e = k;
      while (e < body.size() && name_char(body[e])) e++;
      size_t after = body.find_first_not_of(' ', e);
      if (after != std::string::npos && body[after] == '=') names.insert(body.substr(k, e - k));
      k = e;
    }
  }
  return names;
}

TEST(NamesTest, EveryCodeOfTheHeaderHasItsName) {
  std::set<std::string> codes = header_codes();
  ASSERT_GT(codes.size(), 100u);
  std::set<std::string> named;
  for (int op = ZFX_OP_NONE + 1; op < ZFX_OP_COUNT; op++) {
    EXPECT_STRNE(zfx_op_name(op), "") << op;
    for (int code = -300; code <= 300; code++) {
      if (const char* name = zfx_code_name(op, code)) named.insert(name);
    }
  }
  for (const std::string& code : codes) EXPECT_TRUE(named.count(code)) << code << " has no name";
}

// The audit's finding kinds are named too, one name per value.
TEST(NamesTest, EveryFindingKindHasItsName) {
  std::set<std::string> kinds = header_codes("zfx_finding_kind");
  ASSERT_GT(kinds.size(), 20u);
  std::set<std::string> named;
  for (int kind = -10; kind <= 100; kind++) {
    const char* name = zfx_finding_name(kind);
    if (name) {
      EXPECT_TRUE(named.insert(name).second) << name;
    }
  }
  EXPECT_EQ(named, kinds);
  EXPECT_STREQ(zfx_finding_name(ZFX_FINDING_AT_RISK), "ZFX_FINDING_AT_RISK");
  EXPECT_EQ(zfx_finding_name(0), nullptr);
}

// The README's library reference lists every code of the header by name.
TEST(NamesTest, TheReadmeListsEveryCode) {
  std::string readme = file_text(ZFX_README);
  for (const std::string& code : header_codes())
    EXPECT_NE(readme.find("`" + code + "`"), std::string::npos) << code << " is not in the README";
}

TEST(NamesTest, OverlappingCodesAreNamedByTheirOperation) {
  struct named_code {
    int op;
    int code;
    const char* name;
  };
  const named_code cases[] = {
      {ZFX_OP_ADDMSG, -1, "ZFX_ADD_NO_SPACE"},
      {ZFX_OP_ADDMSG, -2, "ZFX_EXCLUSIVE_IN_USE"},
      {ZFX_OP_OPEN_HA, -1, "ZFX_EXCLUSIVE_FAILED"},
      {ZFX_OP_LOCKMSGHDR, -1, "ZFX_LOCK_TIMEOUT"},
      {ZFX_OP_UNLOCKMSGHDR, -1, "ZFX_LOCK_NOT_HELD"},
      {ZFX_OP_FREEHDR, 1, "ZFX_FREE_HEADER_MAP"},
      {ZFX_OP_FREEDATA, 1, "ZFX_FREE_SEEK"},
      {ZFX_OP_WRITEIDX, 1, "ZFX_WRITE_INDEX"},
      {ZFX_OP_GETMSGHDR, -9, "ZFX_READ_TOO_OLD"},
      {ZFX_OP_POST, ZFX_E_LOCKED, "ZFX_E_LOCKED"},
      {ZFX_OP_GETMSGHDR, ZFX_E_NO_MESSAGE, "ZFX_E_NO_MESSAGE"},  // the handle's codes, whatever the operation
  };
  for (const named_code& c : cases) EXPECT_STREQ(zfx_code_name(c.op, c.code), c.name) << zfx_op_name(c.op);
  EXPECT_EQ(zfx_code_name(ZFX_OP_GETMSGHDR, 5), nullptr);
  EXPECT_EQ(zfx_code_name(ZFX_OP_COUNT, 0), nullptr);
  EXPECT_STREQ(zfx_op_name(ZFX_OP_COUNT), "");
  EXPECT_STREQ(zfx_code_text(ZFX_E_LOCKED), "the base is locked by another program");
  EXPECT_STREQ(zfx_code_text(12345), "");
}

}  // namespace
