// jsonl.cpp: messages as JSON Lines, through nlohmann/json.
//
// The library is used without its exceptions: lines are parsed with
// allow_exceptions off, every value's type is asked before it is taken, and
// only valid UTF-8 is ever dumped. When a line is not JSON, it is parsed once
// more by a handler that only keeps the parser's error, for the message.
#include "jsonl.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "codec.h"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The longest piece of the parser's own error text, and of a key, that a
// message quotes.
constexpr size_t QUOTED_MAX = 120;
constexpr size_t KEY_QUOTED_MAX = 40;

// Parses and only keeps what went wrong.
struct error_only : nlohmann::json_sax<json> {
  std::string what;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false ends the parse at the first error; the callbacks above return true so that it
  // gets that far. The text is copied because the exception belongs to the parser.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    what = ex.what();
    return false;
  }
};

std::string shown_key(const std::string& key) { return quoted_excerpt(key, KEY_QUOTED_MAX); }

// The parser's error for a line that is not JSON, short and printable:
// "column 7: syntax error while parsing value - invalid literal; ...".
std::string syntax_error(const std::string& line) {
  error_only sax;
  json::sax_parse(line, &sax);
  std::string what = sax.what;
  size_t column = what.find("column ");
  if (column != std::string::npos) what = what.substr(column);
  if (what.empty()) what = "syntax error";
  std::string shown = quoted_excerpt(what, QUOTED_MAX);
  return "not JSON: " + shown.substr(1, shown.size() - 2);
}

ordered_json field_object(const field_bytes& f) {
  ordered_json o;
  o["type"] = f.type;
  // dump() throws on a string that is not UTF-8, so bytes that fail this check must go out as
  // base64.
  if (valid_utf8(f.bytes)) o["text"] = f.bytes;
  else o["base64"] = base64_encode(f.bytes);
  return o;
}

ordered_json fields_array(const std::vector<field_bytes>& fields) {
  // Made an array outright: a default value is null, so a message without data fields would be
  // written with null instead of [], which take_fields refuses.
  ordered_json a = ordered_json::array();
  for (const field_bytes& f : fields) a.push_back(field_object(f));
  return a;
}

// An unsigned JSON integer no larger than max into *out.
bool take_unsigned(const json& v, uint64_t max, uint64_t* out) {
  // The parser stores a whole number without a minus sign as unsigned when it fits 64 bits. So -1,
  // 1.0 and 1e3 are refused here, and so is a number too large for 64 bits, which becomes a float.
  // *out is left alone on failure.
  if (!v.is_number_unsigned()) return false;
  uint64_t n = v.get<uint64_t>();
  if (n > max) return false;
  *out = n;
  return true;
}

std::string range_error(const char* key, uint64_t low, uint64_t high) {
  return std::string("\"") + key + "\" must be a whole number from " + std::to_string(low) + " to " +
         std::to_string(high);
}

// One field object; what names it in messages ("header field 2").
std::string take_field(const json& v, const std::string& what, field_bytes* out) {
  if (!v.is_object()) return what + " is not an object";
  const json* bytes_value = nullptr;
  const char* form = nullptr;
  bool has_type = false;
  // json keeps its keys sorted and, of a repeated key, the last value. So each key comes once, in
  // the order base64, text, type whatever the line's order, and the first error found follows that
  // order too.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "type") {
      uint64_t t;
      if (!take_unsigned(it.value(), 0xFFFF, &t)) return what + ": " + range_error("type", 0, 0xFFFF);
      out->type = static_cast<uint16_t>(t);
      has_type = true;
    } else if (k == "text" || k == "base64") {
      if (bytes_value) return what + " has both \"text\" and \"base64\"";
      bytes_value = &it.value();
      form = k == "text" ? "text" : "base64";
    } else {
      return what + " has an unknown key " + shown_key(k);
    }
  }
  if (!has_type) return what + " has no \"type\"";
  if (!bytes_value) return what + " has neither \"text\" nor \"base64\"";
  if (!bytes_value->is_string()) return what + ": \"" + form + "\" is not a string";
  const std::string& s = bytes_value->get_ref<const std::string&>();
  if (std::strcmp(form, "text") == 0) {
    out->bytes = s;
  } else if (!base64_decode(s, &out->bytes)) {
    return what + ": \"base64\" is not padded base64 (RFC 4648)";
  }
  return "";
}

std::string take_fields(const json& v, const char* key, const char* what, std::vector<field_bytes>* out) {
  if (!v.is_array()) return std::string("\"") + key + "\" is not an array";
  if (v.size() > FIELD_COUNT_MAX) return std::string("\"") + key + "\" holds more than 65535 fields";
  // The count is checked first, so that too long an array makes no fields. The entries are then
  // filled in place, and messages count them from 1: i = 0 is "header field 1".
  out->resize(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    std::string e = take_field(v[i], std::string(what) + " " + std::to_string(i + 1), &(*out)[i]);
    if (!e.empty()) return e;
  }
  return "";
}

// Once v is known to be an object, *m is reset, so an absent optional key keeps its default. On a
// later error *m may hold part of the message, as values are stored while the keys are walked.
std::string take_message(const json& v, message_text* m) {
  if (!v.is_object()) return "not a JSON object";
  *m = message_text{};
  bool has_time = false, has_header = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json& value = it.value();
    uint64_t n;
    std::string e;
    if (k == "number") {
      if (!take_unsigned(value, UINT32_MAX, &n)) return range_error("number", 0, UINT32_MAX);
      m->number = static_cast<uint32_t>(n);
    } else if (k == "time") {
      if (!take_unsigned(value, UINT32_MAX, &n)) return range_error("time", 0, UINT32_MAX);
      m->index_time = static_cast<uint32_t>(n);
      has_time = true;
    } else if (k == "attr") {
      if (!take_unsigned(value, 0xFFFF, &n)) return range_error("attr", 0, 0xFFFF);
      m->attr = static_cast<uint16_t>(n);
    } else if (k == "version") {
      // n is compared only after take_unsigned has set it, as || stops at a failure. 271 is within
      // the upper limit but refused here; 272 is taken.
      if (!take_unsigned(value, 0xFFFF, &n) || n < ZFX_OLDEST_VERSION)
        return range_error("version", ZFX_OLDEST_VERSION, 0xFFFF);
      m->version = static_cast<uint16_t>(n);
    } else if (k == "carried") {
      std::string bytes;
      // The order matters: get_ref needs a string, and the result must be exactly 46 bytes, from
      // 92 digits, before memcpy copies that many.
      if (!value.is_string() || !hex_decode(value.get_ref<const std::string&>(), &bytes) || bytes.size() != CARRIED_LEN)
        return "\"carried\" must be " + std::to_string(2 * CARRIED_LEN) + " hex digits";
      std::memcpy(m->carried.data(), bytes.data(), CARRIED_LEN);
    } else if (k == "header_fields") {
      e = take_fields(value, "header_fields", "header field", &m->header_fields);
      has_header = true;
    } else if (k == "data_fields") {
      e = take_fields(value, "data_fields", "data field", &m->data_fields);
    } else {
      return "unknown key " + shown_key(k);
    }
    if (!e.empty()) return e;
  }
  if (!has_time) return "no \"time\"";
  if (!has_header) return "no \"header_fields\"";
  return message_text_problem(*m);
}

bool blank(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

std::string jsonl_line(const message_text& m) {
  ordered_json o;
  o["number"] = m.number;
  o["time"] = m.index_time;
  o["attr"] = m.attr;
  o["version"] = m.version;
  if (!carried_is_zero(m)) o["carried"] = hex_encode(m.carried.data(), m.carried.size());
  o["header_fields"] = fields_array(m.header_fields);
  o["data_fields"] = fields_array(m.data_fields);
  // dump() without an indent puts no line breaks between values and escapes those inside strings,
  // so the only "\n" is the one added here.
  return o.dump() + "\n";
}

int jsonl_write(std::FILE* out, const message_text& m) {
  std::string line = jsonl_line(m);
  // TEXT_OK means that stdio took the bytes; a buffered write can still fail when the stream is
  // flushed or closed.
  return std::fwrite(line.data(), 1, line.size(), out) == line.size() ? TEXT_OK : TEXT_IO_FAILED;
}

int jsonl_parse(const std::string& line, message_text* out, std::string* error) {
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded()) {
    *error = syntax_error(line);
    return TEXT_BAD_INPUT;
  }
  *error = take_message(v, out);
  return error->empty() ? TEXT_OK : TEXT_BAD_INPUT;
}

int jsonl_read(line_reader* in, message_text* out, std::string* error) {
  std::string line;
  for (;;) {
    int r = line_reader_next(in, &line);
    if (r == LINE_END) return TEXT_END;
    if (r == LINE_FAILED) return TEXT_IO_FAILED;
    if (!blank(line)) break;
  }
  // back() needs a line that is not empty, and blank() is true for an empty one, so none gets
  // here. The stream's last line may lack the "\n".
  if (line.back() == '\n') line.pop_back();  // so that the parser's columns count on this line
  // jsonl_parse knows no line numbers; in->line counts the blank lines too, so N is the line's
  // place in the stream.
  if (jsonl_parse(line, out, error) == TEXT_OK) return TEXT_OK;
  *error = "line " + std::to_string(in->line) + ": " + *error;
  return TEXT_BAD_INPUT;
}
