// mbox.cpp: writing and reading the mbox form.
//
// A message is written as a list of header lines, each made of tokens that
// the folding joins with spaces or breaks onto continuation lines, then the
// quoted body. Reading gathers one message's lines (from its "From " line to
// the next), unfolds the headers, turns each into a field or a value of the
// record, and cuts the unquoted body into the data fields.
#include "mbox.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "codec.h"
#include "text.h"

namespace {

const char ADDRESS_DOMAIN[] = "zfx.invalid";
constexpr size_t LINE_MAX = 78;         // a header line's length, where folding can keep it
constexpr size_t PLAIN_WORD_MAX = 60;   // a longer word is encoded instead
constexpr size_t ENCODED_BYTES = 27;    // bytes in one encoded word
constexpr size_t QUOTED_MAX = 40;        // of a header value in an error message
constexpr size_t ADDRESS_LOCAL_MAX = 32;  // so that the separator line stays within LINE_MAX

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ---------------------------------------------------------------------------
// Dates

// "Tue, 14 Nov 2023 22:13:20 +0000" (rfc) or "Tue Nov 14 22:13:20 2023".
std::string format_time(uint32_t t, bool rfc) {
  // Written by hand, as an export writes two dates a message and snprintf
  // took a tenth of its time.
  int64_t days = t / 86400;
  uint32_t s = t % 86400;
  civil_date c = civil_from_days(days);
  char out[40];
  char* p = out;
  auto text = [&p](const char* w) {
    while (*w) *p++ = *w++;
  };
  auto two = [&p](unsigned v, char pad) {
    *p++ = v < 10 ? pad : static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  auto clock = [&] {
    two(s / 3600, '0');
    *p++ = ':';
    two(s / 60 % 60, '0');
    *p++ = ':';
    two(s % 60, '0');
  };
  auto year = [&] { p += std::snprintf(p, 8, "%u", static_cast<unsigned>(c.year)); };  // 1970 to 2106
  text(WEEKDAYS[(days + 4) % 7]);
  if (rfc) {
    text(", ");
    two(c.day, '0');
    *p++ = ' ';
    text(MONTHS[c.month - 1]);
    *p++ = ' ';
    year();
    *p++ = ' ';
    clock();
    text(" +0000");
  } else {
    *p++ = ' ';
    text(MONTHS[c.month - 1]);
    *p++ = ' ';
    two(c.day, ' ');
    *p++ = ' ';
    clock();
    *p++ = ' ';
    year();
  }
  return std::string(out, static_cast<size_t>(p - out));
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Whether the n bytes at a and b are the same ASCII text without regard to
// case.
bool same_letters(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool same_name(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && same_letters(a.c_str(), b, a.size());
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) i++;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

bool all_digits(const std::string& s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int month_of(const std::string& name) {
  for (int i = 0; i < 12; i++) {
    if (same_name(name, MONTHS[i])) return i + 1;
  }
  return 0;
}

// RFC 5322's zones by name, in minutes east of UTC; single military letters
// mean an unknown zone and count as UTC, as the RFC asks.
bool zone_minutes(const std::string& z, int* minutes) {
  static const struct {
    const char* name;
    int minutes;
  } NAMES[] = {{"UT", 0},       {"UTC", 0},      {"GMT", 0},      {"Z", 0},        {"EST", -300},
               {"EDT", -240},   {"CST", -360},   {"CDT", -300},   {"MST", -420},   {"MDT", -360},
               {"PST", -480},   {"PDT", -420}};
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-') && all_digits(z.substr(1), 4, 4)) {
    int h = std::atoi(z.substr(1, 2).c_str()), m = std::atoi(z.substr(3, 2).c_str());
    if (m > 59) return false;
    *minutes = (z[0] == '-' ? -1 : 1) * (h * 60 + m);
    return true;
  }
  for (const auto& n : NAMES) {
    if (same_name(z, n.name)) {
      *minutes = n.minutes;
      return true;
    }
  }
  if (z.size() == 1 && std::isalpha(static_cast<unsigned char>(z[0])) && z != "J" && z != "j") {
    *minutes = 0;
    return true;
  }
  return false;
}

// An RFC 5322 date ("[Tue,] 14 Nov 2023 22:13[:20] +0000 [(comment)]") as
// seconds since 1970; false when it is not one or lies outside 32 bits.
bool parse_rfc_date(const std::string& text, uint32_t* out) {
  std::string s = text;
  size_t comment = s.find('(');
  if (comment != std::string::npos) s = s.substr(0, comment);
  for (char& c : s) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string> w = split_words(s);
  if (!w.empty() && !all_digits(w[0], 1, 2)) w.erase(w.begin());  // the weekday
  if (w.size() != 5) return false;
  if (!all_digits(w[0], 1, 2) || !all_digits(w[2], 2, 4)) return false;
  unsigned day = static_cast<unsigned>(std::atoi(w[0].c_str()));
  int month = month_of(w[1]);
  int64_t year = std::atoi(w[2].c_str());
  if (w[2].size() == 2) year += year < 50 ? 2000 : 1900;
  else if (w[2].size() == 3) year += 1900;
  std::vector<std::string> hms;
  for (size_t at = 0;;) {
    size_t colon = w[3].find(':', at);
    hms.push_back(w[3].substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  if (hms.size() < 2 || hms.size() > 3) return false;
  for (const std::string& part : hms) {
    if (!all_digits(part, 2, 2)) return false;
  }
  int h = std::atoi(hms[0].c_str()), mi = std::atoi(hms[1].c_str());
  int sec = hms.size() == 3 ? std::atoi(hms[2].c_str()) : 0;
  int zone;
  if (month == 0 || day < 1 || day > 31 || h > 23 || mi > 59 || sec > 60 || !zone_minutes(w[4], &zone)) return false;
  int64_t t = days_from_civil(year, static_cast<unsigned>(month), day) * 86400 + h * 3600 + mi * 60 + sec -
              int64_t{zone} * 60;
  if (t < 0 || t > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(t);
  return true;
}

// The date of a separator line "From ADDRESS Tue Nov 14 22:13:20 2023".
bool parse_separator_date(const std::string& line, uint32_t* out) {
  std::vector<std::string> w = split_words(line);
  if (w.size() < 7) return false;
  // From, address, weekday, month, day, time, year
  return parse_rfc_date(w[4] + " " + w[3] + " " + w[6] + " " + w[5] + " +0000", out);
}

// ---------------------------------------------------------------------------
// Writing header values

bool plain_text(const std::string& s) {
  if (!s.empty() && (s.front() == ' ' || s.back() == ' ')) return false;
  if (s.find("  ") != std::string::npos || s.find("=?") != std::string::npos) return false;
  size_t word = 0;
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
    word = c == ' ' ? 0 : word + 1;
    if (word > PLAIN_WORD_MAX) return false;
  }
  return true;
}

bool atext(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// The bytes as encoded words of at most ENCODED_BYTES bytes each.
std::vector<std::string> encoded_words(const std::string& bytes) {
  bool utf8 = valid_utf8(bytes);
  const char* prefix = utf8 ? "=?UTF-8?B?" : "=?ISO-8859-1?B?";
  std::vector<std::string> words;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = 0;
    while (at + n < bytes.size()) {
      size_t step = utf8 ? utf8_sequence_length(p + at + n, bytes.size() - at - n) : 1;
      if (n + step > ENCODED_BYTES) break;
      n += step;
    }
    words.push_back(prefix + base64_encode(bytes.substr(at, n)) + "?=");
    at += n;
  }
  return words;
}

std::vector<std::string> text_tokens(const std::string& bytes) {
  return plain_text(bytes) ? split_words(bytes) : encoded_words(bytes);
}

std::vector<std::string> phrase_tokens(const std::string& name) {
  if (plain_text(name)) {
    bool atoms = !name.empty();
    for (char c : name) atoms = atoms && (c == ' ' || atext(c));
    if (atoms) return split_words(name);
    std::string q = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    q += '"';
    if (q.size() <= LINE_MAX - 2) return {q};
  }
  return encoded_words(name);
}

std::string address_of(const std::string* name) {
  std::string local;
  bool gap = false;
  if (name) {
    for (char c : *name) {
      if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
        if (gap && !local.empty()) local += '.';
        local += c;
        gap = false;
      } else {
        gap = true;
      }
      if (local.size() >= ADDRESS_LOCAL_MAX) break;
    }
  }
  if (local.size() > ADDRESS_LOCAL_MAX) local.resize(ADDRESS_LOCAL_MAX);
  if (local.empty()) local = "unknown";
  return local + "@" + ADDRESS_DOMAIN;
}

// "Name: token token" with continuation lines where a line would grow past
// LINE_MAX.
std::string header_line(const char* name, const std::vector<std::string>& tokens) {
  std::string out = std::string(name) + ":";
  size_t width = out.size();
  for (const std::string& t : tokens) {
    if (width + 1 + t.size() > LINE_MAX && width > std::strlen(name) + 1) {
      out += "\n";
      width = 0;
    }
    out += " " + t;
    width += 1 + t.size();
  }
  return out + "\n";
}

std::string hex16(uint16_t v) {
  char out[8];
  std::snprintf(out, sizeof out, "0x%04X", static_cast<unsigned>(v));
  return out;
}

// Whether reading a body alone would give these data fields.
bool default_data_fields(const message_text& m) {
  if (m.data_fields.empty()) return true;
  if (m.data_fields.size() != 1) return false;
  const field_bytes& d = m.data_fields[0];
  return d.type == DATA_FIELD_BODY && !d.bytes.empty() && d.bytes.back() == '\n';
}

// Whether a line (without its "\n") is ">"* "From ".
bool is_from_line(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == '>') i++;
  return n - i >= 5 && std::memcmp(p + i, "From ", 5) == 0;
}

// The body's lines, each "From " line (after any '>') with one more '>'
// before it, given to put in as few pieces as the quoting allows.
template <typename Put>
void quote_body(const std::string& body, Put put) {
  size_t at = 0, piece = 0;  // bytes from piece to at are not given yet
  while (at < body.size()) {
    const void* nl = std::memchr(body.data() + at, '\n', body.size() - at);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - body.data()) + 1 : body.size();
    if (is_from_line(body.data() + at, end - at)) {
      put(body.data() + piece, at - piece);
      put(">", 1);
      piece = at;
    }
    at = end;
  }
  put(body.data() + piece, body.size() - piece);
}

// ---------------------------------------------------------------------------
// Reading header values

// One encoded word ("=?charset?B?...?=" or "?Q?") into its bytes.
bool decode_word(const std::string& w, std::string* out) {
  if (w.size() < 8 || w.compare(0, 2, "=?") != 0 || w.compare(w.size() - 2, 2, "?=") != 0) return false;
  size_t q1 = w.find('?', 2);
  if (q1 == std::string::npos || q1 == 2 || q1 + 2 >= w.size() - 2 || w[q1 + 2] != '?') return false;
  char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(w[q1 + 1])));
  std::string text = w.substr(q1 + 3, w.size() - 2 - (q1 + 3));
  if (text.find('?') != std::string::npos) return false;
  if (encoding == 'B') return base64_decode(text, out);
  if (encoding != 'Q') return false;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '_') {
      bytes += ' ';
    } else if (text[i] == '=') {
      std::string b;
      if (i + 2 >= text.size() || !hex_decode(text.substr(i + 1, 2), &b)) return false;
      bytes += b;
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  *out = bytes;
  return true;
}

// Decodes the encoded words of a header value (RFC 2047): white space
// between two encoded words goes, all other text stays as it is. In a
// phrase, quoted strings lose their quotes and backslashes.
std::string decode_words(const std::string& s, bool phrase) {
  std::string out, space;
  bool last_encoded = false;
  size_t i = 0;
  while (i < s.size()) {
    if (is_space(s[i])) {
      size_t start = i;
      while (i < s.size() && is_space(s[i])) i++;
      space = s.substr(start, i - start);
      continue;
    }
    if (phrase && s[i] == '"') {
      std::string content;
      for (i++; i < s.size() && s[i] != '"'; i++) {
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        content += s[i];
      }
      i++;  // the closing quote
      out += space + content;
      space.clear();
      last_encoded = false;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !is_space(s[i]) && !(phrase && s[i] == '"')) i++;
    std::string word = s.substr(start, i - start), bytes;
    if (decode_word(word, &bytes)) {
      if (!last_encoded) out += space;
      out += bytes;
      last_encoded = true;
    } else {
      out += space + word;
      last_encoded = false;
    }
    space.clear();
  }
  return out + space;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) b++;
  while (e > b && is_space(s[e - 1])) e--;
  return s.substr(b, e - b);
}

// The name in a From or To value: the display name of its first address,
// or the address when it has none.
std::string name_of(const std::string& value) {
  // The first address ends at a comma outside quotes, <> and ().
  std::string first;
  int angle = 0, paren = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) first += value[i++];
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      angle++;
    } else if (c == '>') {
      angle--;
    } else if (c == '(') {
      paren++;
    } else if (c == ')') {
      paren--;
    } else if (c == ',' && angle <= 0 && paren <= 0) {
      break;
    }
    first += value[i];
  }
  first = trim(first);
  size_t lt = first.rfind('<');
  if (lt != std::string::npos && !first.empty() && first.back() == '>') {
    std::string phrase = trim(first.substr(0, lt));
    if (phrase.empty()) return first.substr(lt + 1, first.size() - lt - 2);
    return decode_words(phrase, true);
  }
  return decode_words(first, true);
}

bool parse_hex16(const std::string& s, uint16_t* out) {
  if (s.size() < 3 || s.size() > 6 || (s.compare(0, 2, "0x") != 0 && s.compare(0, 2, "0X") != 0)) return false;
  uint32_t v = 0;
  for (size_t i = 2; i < s.size(); i++) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

bool parse_decimal(const std::string& s, uint32_t* out) {
  return all_digits(s, 1, 10) && (s.size() == 1 || s[0] != '0') && parse_u32(s.c_str(), out);
}

// "0x0000:120 0x0001:5" into types and lengths.
bool parse_data_list(const std::string& s, std::vector<field_bytes>* fields, std::vector<uint32_t>* lengths) {
  for (const std::string& item : split_words(s)) {
    size_t colon = item.find(':');
    field_bytes f;
    uint32_t length;
    if (colon == std::string::npos || !parse_hex16(item.substr(0, colon), &f.type) ||
        !parse_decimal(item.substr(colon + 1), &length))
      return false;
    fields->push_back(f);
    lengths->push_back(length);
    if (fields->size() > FIELD_COUNT_MAX) return false;
  }
  return true;
}

struct header {
  std::string name;
  std::string value;  // unfolded, without the white space after the colon
  uint64_t line;
};

bool empty_line(const std::string& line) { return line == "\n" || line == "\r\n"; }

std::string at_line(uint64_t line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

std::string shown(const std::string& value) { return quoted_excerpt(value, QUOTED_MAX); }

// The lines of one message, as mbox_read gathers them.
struct gathered {
  std::string from_line;
  uint64_t from_line_number;
  std::vector<std::string> lines;  // after the "From " line, with their "\n"
};

// What one message's lines make: the record in *m, and "" or what is wrong
// ("line N: ...").
std::string build(gathered* g, message_text* m) {
  *m = message_text{};
  std::vector<std::string>& lines = g->lines;
  // One empty line before the next "From " line (or the end) is the separator.
  if (!lines.empty() && empty_line(lines.back())) lines.pop_back();
  std::vector<header> headers;
  size_t i = 0;
  for (; i < lines.size() && !empty_line(lines[i]); i++) {
    uint64_t number = g->from_line_number + 1 + i;
    std::string text = line_without_end(lines[i]);
    if (!text.empty() && is_space(text[0])) {
      if (headers.empty()) return at_line(number, "a folded header line with no header before it");
      headers.back().value += text;
      continue;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return at_line(number, "not a header line (NAME: VALUE) " + shown(text));
    size_t v = colon + 1;
    while (v < text.size() && is_space(text[v])) v++;
    headers.push_back({text.substr(0, colon), text.substr(v), number});
  }
  std::string body;
  for (size_t k = i + 1; k < lines.size(); k++) {
    const std::string& l = lines[k];
    bool quoted = !l.empty() && l[0] == '>' && is_from_line(l.data(), l.size());
    body.append(l, quoted ? 1 : 0, std::string::npos);
  }

  bool dated = false, numbered = false, flagged = false, versioned = false, carried = false;
  const header* data_header = nullptr;
  std::vector<uint32_t> lengths;
  for (const header& h : headers) {
    field_bytes f;
    if (same_name(h.name, "From") || same_name(h.name, "To")) {
      f.type = same_name(h.name, "From") ? HF_FROM : HF_TO;
      f.bytes = name_of(h.value);
      m->header_fields.push_back(f);
    } else if (same_name(h.name, "Subject")) {
      f.type = HF_SUBJECT;
      f.bytes = decode_words(h.value, false);
      m->header_fields.push_back(f);
    } else if (same_name(h.name, "X-Zfx-Field")) {
      size_t space = h.value.find(' ');
      std::string type = h.value.substr(0, space);
      if (!parse_hex16(type, &f.type)) return at_line(h.line, "X-Zfx-Field does not begin with a type (0x0000 to 0xFFFF)");
      if (space != std::string::npos) f.bytes = decode_words(h.value.substr(space + 1), false);
      m->header_fields.push_back(f);
    } else if (same_name(h.name, "Date")) {
      if (dated) continue;  // the first Date counts
      if (!parse_rfc_date(h.value, &m->index_time))
        return at_line(h.line, "the Date " + shown(h.value) + " is not an RFC 5322 date from 1970 to 2106");
      dated = true;
    } else if (same_name(h.name, "X-Zfx-Number")) {
      if (numbered) return at_line(h.line, "a second X-Zfx-Number");
      if (!parse_decimal(h.value, &m->number)) return at_line(h.line, "X-Zfx-Number is not a number from 0 to 4294967295");
      numbered = true;
    } else if (same_name(h.name, "X-Zfx-Attr")) {
      if (flagged) return at_line(h.line, "a second X-Zfx-Attr");
      if (!parse_hex16(h.value, &m->attr)) return at_line(h.line, "X-Zfx-Attr is not 0x0000 to 0xFFFF");
      flagged = true;
    } else if (same_name(h.name, "X-Zfx-Version")) {
      if (versioned) return at_line(h.line, "a second X-Zfx-Version");
      if (!parse_hex16(h.value, &m->version)) return at_line(h.line, "X-Zfx-Version is not 0x0000 to 0xFFFF");
      versioned = true;
    } else if (same_name(h.name, "X-Zfx-Carried")) {
      std::string bytes;
      if (carried) return at_line(h.line, "a second X-Zfx-Carried");
      std::string digits;
      for (const std::string& w : split_words(h.value)) digits += w;
      if (!hex_decode(digits, &bytes) || bytes.size() != CARRIED_LEN)
        return at_line(h.line, "X-Zfx-Carried is not " + std::to_string(2 * CARRIED_LEN) + " hex digits");
      std::memcpy(m->carried.data(), bytes.data(), CARRIED_LEN);
      carried = true;
    } else if (same_name(h.name, "X-Zfx-Data")) {
      if (data_header) return at_line(h.line, "a second X-Zfx-Data");
      if (!parse_data_list(h.value, &m->data_fields, &lengths))
        return at_line(h.line, "X-Zfx-Data is not a list of TYPE:LENGTH (0x0000:120 0x0001:5)");
      data_header = &h;
    }
  }
  if (!dated && !parse_separator_date(g->from_line, &m->index_time))
    return at_line(g->from_line_number, "the message has no Date header and its \"From \" line no date");

  if (data_header) {
    uint64_t total = 0;
    for (uint32_t n : lengths) total += n;
    // The writer ends a body that lacks a "\n" with one.
    if (body.size() == total + 1 && total > 0 && body.back() == '\n' && body[total - 1] != '\n') body.pop_back();
    if (body.size() != total) {
      return at_line(data_header->line, "X-Zfx-Data counts " + counted(total, "byte", "bytes") + ", the body holds " +
                                            std::to_string(body.size()));
    }
    size_t at = 0;
    for (size_t k = 0; k < lengths.size(); k++) {
      m->data_fields[k].bytes = body.substr(at, lengths[k]);
      at += lengths[k];
    }
  } else if (!body.empty()) {
    m->data_fields.push_back({DATA_FIELD_BODY, body});
  }
  std::string problem = message_text_problem(*m);
  if (!problem.empty()) return at_line(g->from_line_number, "the message that begins here: " + problem);
  return "";
}

bool separator(const std::string& line) { return line.compare(0, 5, "From ") == 0; }

}  // namespace

namespace {

// The entry from its "From " line to the blank line before the body.
std::string entry_head(const message_text& m, bool utf8_body) {
  const std::string* sender = message_sender(m);
  const std::string* recipient = message_recipient(m);
  const std::string* subject = message_subject(m);
  std::string out = "From " + address_of(sender) + " " + format_time(m.index_time, false) + "\n";
  out += "Date: " + format_time(m.index_time, true) + "\n";
  for (const field_bytes& f : m.header_fields) {
    if (&f.bytes == sender || &f.bytes == recipient) {
      std::vector<std::string> t = phrase_tokens(f.bytes);
      t.push_back("<" + address_of(&f.bytes) + ">");
      out += header_line(&f.bytes == sender ? "From" : "To", t);
    } else if (&f.bytes == subject) {
      out += header_line("Subject", text_tokens(f.bytes));
    } else {
      std::vector<std::string> t = text_tokens(f.bytes);
      t.insert(t.begin(), hex16(f.type));
      out += header_line("X-Zfx-Field", t);
    }
  }
  out += "X-Zfx-Number: " + std::to_string(m.number) + "\n";
  if (m.attr != 0) out += "X-Zfx-Attr: " + hex16(m.attr) + "\n";
  if (m.version != ZFX_FORMAT_VERSION) out += "X-Zfx-Version: " + hex16(m.version) + "\n";
  if (!carried_is_zero(m)) {
    std::string hex = hex_encode(m.carried.data(), m.carried.size());
    out += header_line("X-Zfx-Carried", {hex.substr(0, CARRIED_LEN), hex.substr(CARRIED_LEN)});
  }
  if (!default_data_fields(m)) {
    std::vector<std::string> t;
    for (const field_bytes& d : m.data_fields) t.push_back(hex16(d.type) + ":" + std::to_string(d.bytes.size()));
    out += header_line("X-Zfx-Data", t);
  }
  out += "MIME-Version: 1.0\n";
  out += std::string("Content-Type: text/plain; charset=") + (utf8_body ? "UTF-8" : "ISO-8859-1") + "\n";
  out += "Content-Transfer-Encoding: 8bit\n\n";
  return out;
}

// The whole entry given to put: the head, the body quoted and ended with a
// "\n", the blank line after it. The body is not copied again on its way.
template <typename Put>
void put_entry(const message_text& m, Put put) {
  std::string body = message_body(m);
  if (!body.empty() && body.back() != '\n') body += '\n';
  std::string head = entry_head(m, valid_utf8(body));
  put(head.data(), head.size());
  quote_body(body, put);
  put("\n", 1);
}

}  // namespace

std::string mbox_entry(const message_text& m) {
  std::string out;
  put_entry(m, [&](const char* p, size_t n) { out.append(p, n); });
  return out;
}

int mbox_write(std::FILE* out, const message_text& m) {
  bool ok = true;
  put_entry(m, [&](const char* p, size_t n) { ok = ok && std::fwrite(p, 1, n, out) == n; });
  return ok ? TEXT_OK : TEXT_IO_FAILED;
}

void mbox_reader_init(mbox_reader* r, std::FILE* in) {
  *r = mbox_reader{};
  line_reader_init(&r->lines, in);
}

int mbox_read(mbox_reader* r, message_text* out, std::string* error) {
  std::string line;
  int got;
  if (!r->started) {
    r->started = true;
    got = line_reader_next(&r->lines, &line);
    if (got == LINE_FAILED) return TEXT_IO_FAILED;
    if (got == LINE_END) return TEXT_END;
    if (!separator(line)) {
      *error = at_line(1, "an mbox file begins with a \"From \" line");
      return TEXT_BAD_INPUT;
    }
    r->from_line = line;
    r->from_line_number = 1;
  }
  if (r->from_line.empty()) return TEXT_END;
  gathered g;
  g.from_line = line_without_end(r->from_line);
  g.from_line_number = r->from_line_number;
  r->from_line.clear();
  while ((got = line_reader_next(&r->lines, &line)) == LINE_READ) {
    if (separator(line)) {
      r->from_line = line;
      r->from_line_number = r->lines.line;
      break;
    }
    g.lines.push_back(line);
  }
  if (got == LINE_FAILED) return TEXT_IO_FAILED;
  *error = build(&g, out);
  return error->empty() ? TEXT_OK : TEXT_BAD_INPUT;
}
