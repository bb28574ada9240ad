/*
 * Checks the JSON codec from outside, through EncodeCompact, EncodeIndent, Decode, DecodeTree and
 * ToTree, on small records and free-form trees. Three helpers turn results into plain strings, so
 * that a case is an input next to the exact text or error expected. The tests go from encoding to
 * decoding to the round trip that joins them, and share no state. Targets are often filled with
 * other than default values before decoding, because what a failed or partial decode leaves in
 * them is part of what is checked.
 */
#include "common/json.h"
#include "testing/status_matchers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::json {
namespace {

using ::velmora::testing::ErrorIs;

// The equality lets whole lists of hosts be compared in one expectation. Profile has no such
// operator, so its tests compare single fields or the written text.
struct Host {
  std::string ip;
  int port = 0;
  bool operator==(const Host&) const = default;
};
// A port of 0 is left out when writing, so {"h2", 0} gives {"ip":"h2"}. Reading ignores the
// omitempty mark: an absent port leaves the target's value alone.
VELMORA_JSON(Host, F("ip", &Host::ip), Opt("port", &Host::port))

struct Profile {
  // Between them the fields take the codec through its branches for strings, integers of several
  // widths, doubles, lists, maps, optionals, nested records and trees.
  std::string name;
  int port = 0;
  bool on = false;
  double ratio = 0;
  // int8_t is signed char, which the codec's Integer concept accepts while it excludes plain char,
  // so this is written as a number and not as a character.
  int8_t small = 0;
  int64_t big = 0;
  uint64_t count = 0;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  // Not omitempty, so an unset limit is written as null instead of being left out.
  std::optional<int> limit;
  Host host;
  std::vector<Host> hosts;
  Value extra;
};
// This order is the order of the written keys. ReadRecord also tries the field after the last
// match first, so text in this order needs no search.
VELMORA_JSON(Profile, F("name", &Profile::name), F("port", &Profile::port), F("on", &Profile::on),
             F("ratio", &Profile::ratio), F("small", &Profile::small), F("big", &Profile::big),
             F("count", &Profile::count), F("tags", &Profile::tags), F("counts", &Profile::counts),
             F("limit", &Profile::limit), F("host", &Profile::host), F("hosts", &Profile::hosts),
             F("extra", &Profile::extra))

struct Empty {};
VELMORA_JSON(Empty)

// Every field omitempty.
struct Sparse {
  bool b = false;
  int i = 0;
  double d = 0;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<int> o;
  Value t;
  // IsEmptyValue returns false for a record, even one without fields, so omitempty has no effect
  // here and {} is written.
  Empty rec;
};
VELMORA_JSON(Sparse, Opt("b", &Sparse::b), Opt("i", &Sparse::i), Opt("d", &Sparse::d),
             Opt("s", &Sparse::s), Opt("v", &Sparse::v), Opt("m", &Sparse::m), Opt("o", &Sparse::o),
             Opt("t", &Sparse::t), Opt("rec", &Sparse::rec))

// Field names that differ only in case.
struct Keys {
  int ab = 0;
  int AB = 0;
  int key = 0;
};
// The order matters: aB matches neither ab nor AB exactly, and folding then takes the one declared
// first.
VELMORA_JSON(Keys, F("ab", &Keys::ab), F("AB", &Keys::AB), F("key", &Keys::key))

std::string Compact(const auto& v) {
  auto r = EncodeCompact(v);
  EXPECT_OK(r);
  // EXPECT_OK does not stop the test, so a failed result must be caught here before it is
  // dereferenced below.
  if (!r) return "";
  // The compact form ends in a line break and the indented one does not. Taking it off lets one
  // expected text serve both helpers.
  EXPECT_TRUE(!r->empty() && r->back() == '\n');
  r->pop_back();
  return *r;
}

std::string Indent(const auto& v) {
  auto r = EncodeIndent(v);
  EXPECT_OK(r);
  return r ? *r : "";
}

// An empty string means success. The target is the caller's own object, so after a type error it
// can be inspected for the parts that were still decoded.
std::string DecodeError(std::string_view bytes, auto& target, DecodeOptions options = {}) {
  auto st = Decode(bytes, target, options);
  return st ? "" : st.error().message();
}

// The raw literals hold the escapes as they appear in the output. The input with a zero byte needs
// an explicit length, or the string would end before its first character.
TEST(JsonEncode, StringEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"Привет € 😀 \xef\xbf\xbd", "\"Привет € 😀 \xef\xbf\xbd\""},
      // Every byte that does not start a well-formed sequence is replaced alone.
      {"a\xff", R"("a\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  // Both forms are checked because indentation must not change what happens inside a string.
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(c.in), c.out) << c.in;
    EXPECT_EQ(Indent(c.in), c.out) << c.in;
  }
  // Keys of maps and trees are escaped the same way.
  EXPECT_EQ(Compact(std::map<std::string, int>{{"<\xff>", 1}}), R"({"\u003c\ufffd\u003e":1})");
  // The inner braces are a pair that starts with a string, so this builds an object with one
  // member and not an array.
  EXPECT_EQ(Compact(Value{{"\u2028", "&"}}), R"({"\u2028":"\u0026"})");
}

// The table pins where the notation changes: 1e-6 and 1e20 are written out in full, 1e-7 and 1e21
// with an exponent. Digits are the fewest that read back as the same double, so
// 123456789012345678901 becomes 12345678901234568 padded with zeros.
TEST(JsonEncode, Numbers) {
  const struct {
    double in;
    const char* out;
  } doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : doubles) EXPECT_EQ(Compact(c.in), c.out) << c.out;

  // Both extremes take 20 characters, which fits the 24 bytes that Write reserves for an integer.
  EXPECT_EQ(Compact(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Compact(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Compact(int8_t{-128}), "-128");

  const struct {
    double in;
    const char* error;
  } bad[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  // The bad number sits inside a record and then inside an array in a tree. The writer only notes
  // the failure and goes on, so this checks that the note reaches the caller from a nested place.
  for (const auto& c : bad) {
    Profile p;
    p.ratio = c.in;
    auto r = EncodeIndent(p);
    ASSERT_THAT(r, ErrorIs(c.error));
    auto t = EncodeCompact(Value{{"x", {1, c.in}}});
    ASSERT_THAT(t, ErrorIs(c.error));
  }
}

TEST(JsonEncode, IndentedAndCompactLayout) {
  Profile p;
  p.name = "Сервер <1>";
  p.port = 443;
  p.on = true;
  p.ratio = 0.25;
  p.big = -7;
  p.tags = {"a", "b"};
  // The map sorts by unsigned bytes, whatever the order given here: B (0x42), a (0x61), b (0x62),
  // then é, whose first byte is 0xC3.
  p.counts = {{"b", 2}, {"B", 3}, {"a", 1}, {"\xc3\xa9", 4}};
  p.host = {"10.0.0.1", 0};
  p.hosts = {{"h1", 1}, {"h2", 0}};
  p.extra = Value::object();
  EXPECT_EQ(Indent(p), R"({
  "name": "Сервер \u003c1\u003e",
  "port": 443,
  "on": true,
  "ratio": 0.25,
  "small": 0,
  "big": -7,
  "count": 0,
  "tags": [
    "a",
    "b"
  ],
  "counts": {
    "B": 3,
    "a": 1,
    "b": 2,
    "é": 4
  },
  "limit": null,
  "host": {
    "ip": "10.0.0.1"
  },
  "hosts": [
    {
      "ip": "h1",
      "port": 1
    },
    {
      "ip": "h2"
    }
  ],
  "extra": {}
})");
  // Calls the encoder directly, since the Compact helper would remove the final line break that is
  // expected here.
  EXPECT_EQ(*EncodeCompact(p),
            R"({"name":"Сервер \u003c1\u003e","port":443,"on":true,"ratio":0.25,"small":0,)"
            R"("big":-7,"count":0,"tags":["a","b"],"counts":{"B":3,"a":1,"b":2,"é":4},)"
            R"("limit":null,"host":{"ip":"10.0.0.1"},"hosts":[{"ip":"h1","port":1},{"ip":"h2"}],)"
            R"("extra":{}})"
            "\n");

  // Empty containers stay on one line, at the top level too.
  Profile empty;
  // EndContainer breaks the line only after at least one item, which is why the brackets stay
  // together.
  const std::string indented = Indent(empty);
  EXPECT_NE(indented.find("\"tags\": [],\n  \"counts\": {},"), std::string::npos) << indented;
  EXPECT_NE(indented.find("\"hosts\": [],\n  \"extra\": null\n}"), std::string::npos) << indented;
  EXPECT_EQ(Indent(std::vector<Host>{}), "[]");
  EXPECT_EQ(Indent(Empty{}), "{}");
  EXPECT_EQ(*EncodeCompact(std::vector<int>{}), "[]\n");
}

TEST(JsonEncode, OmitEmpty) {
  EXPECT_EQ(Compact(Sparse{}), R"({"rec":{}})");
  Sparse s;
  // Emptiness is tested with v == 0, which holds for -0.0, so the field is dropped and its sign is
  // lost.
  s.d = -0.0;  // zero too
  EXPECT_EQ(Compact(s), R"({"rec":{}})");

  // From here each field holds the smallest step away from empty, such as one element that is
  // itself zero or one empty key, to show that only the outer value is tested.
  s = {};
  s.b = true;
  s.i = -1;
  s.d = 0.5;
  s.s = " ";
  s.v = {0};
  s.m = {{"", 0}};
  s.o = 0;  // present, though zero
  // A tree counts as empty only when it is null, so an empty array is written.
  s.t = Value::array();
  EXPECT_EQ(Compact(s),
            R"({"b":true,"i":-1,"d":0.5,"s":" ","v":[0],"m":{"":0},"o":0,"t":[],"rec":{}})");
}

TEST(JsonEncode, TreesAndToTree) {
  // A free-form tree's keys come out in byte order, an ordered one's as inserted.
  Value sorted = Value::parse(R"({"b":{"z":1,"a":[true,null]},"a":1.5,"B":"x"})");
  EXPECT_EQ(Compact(sorted), R"({"B":"x","a":1.5,"b":{"a":[true,null],"z":1}})");
  EXPECT_EQ(Indent(sorted), R"({
  "B": "x",
  "a": 1.5,
  "b": {
    "a": [
      true,
      null
    ],
    "z": 1
  }
})");
  // The keys go in as z, a, m, which is not sorted, so a tree that sorted them would fail here.
  OrderedValue ordered;
  ordered["z"] = 1;
  ordered["a"] = OrderedValue::array();
  ordered["m"] = -2;
  EXPECT_EQ(Compact(ordered), R"({"z":1,"a":[],"m":-2})");

  // A record turned into a tree writes exactly as the record itself.
  Profile p;
  // ToTree and the encoder both walk the field list and apply omitempty, so the zero port of the
  // host must be missing from both texts. The unset fields take part too, as nulls and empty
  // lists.
  p.name = "n";
  p.hosts = {{"h", 0}};
  p.counts = {{"z", 1}, {"a", 2}};
  p.limit = 5;
  p.extra = Value{{"k", {1, 2}}};
  OrderedValue tree = ToTree(p);
  EXPECT_EQ(Compact(tree), Compact(p));
  EXPECT_EQ(Indent(tree), Indent(p));
  OrderedValue reply = {{"ok", true}};
  // p.host still has its defaults, so port 0 is left out while the empty ip, which is not
  // omitempty, stays.
  reply["profile"] = ToTree(p.host);
  EXPECT_EQ(Compact(reply), R"({"ok":true,"profile":{"ip":""}})");
}

TEST(JsonDecode, KeyMatching) {
  const struct {
    const char* json;
    int ab, AB, key;
  } cases[] = {
      {R"({"ab":1,"AB":2})", 1, 2, 0},
      {R"({"AB":2})", 0, 2, 0},           // exact match before folding
      {R"({"aB":3})", 3, 0, 0},           // folded: the first declared field
      {R"({"KEY":4,"Key":5})", 0, 0, 5},  // last occurrence wins
      {R"({"key":4,"key":6})", 0, 0, 6},  // duplicates of the exact key
      {"{\"\xe2\x84\xaa"
       "ey\":7}",
       0, 0, 7},                              // KELVIN SIGN folds to k
      {R"({"other":1,"k_e_y":2})", 0, 0, 0},  // unknown keys ignored
  };
  // A new target for each case makes 0 mean that nothing was assigned. In the duplicate cases the
  // first match is the last field, so the hint becomes 3, one past the names: ReadRecord must
  // check it before indexing, and the search must still find index 2.
  for (const auto& c : cases) {
    Keys k;
    EXPECT_EQ(DecodeError(c.json, k), "") << c.json;
    EXPECT_EQ(k.ab, c.ab) << c.json;
    EXPECT_EQ(k.AB, c.AB) << c.json;
    EXPECT_EQ(k.key, c.key) << c.json;
  }

  // Absent keys keep what the target held.
  Profile p;
  p.name = "kept";
  p.port = 80;
  ASSERT_EQ(DecodeError(R"({"on":true})", p), "");
  EXPECT_EQ(p.name, "kept");
  EXPECT_EQ(p.port, 80);
  EXPECT_TRUE(p.on);
}

TEST(JsonDecode, WrongTypeIsSkippedAndFirstErrorReturned) {
  Profile p;
  p.name = "old";
  p.port = 1;
  p.tags = {"t"};
  // Four values have the wrong type and good ones stand between and after them. Decoding has to
  // carry on past each bad value, yet report only the one at name.
  const char* json = R"({"name":5,"port":"x","on":true,"tags":{"a":1},"ratio":2.5,)"
                     R"("hosts":[{"ip":"a","port":"p"},{"ip":"b","port":2}],"big":-3})";
  EXPECT_EQ(DecodeError(json, p),
            "json: cannot unmarshal number into Go struct field Profile.name of type string");
  EXPECT_EQ(p.name, "old");
  EXPECT_EQ(p.port, 1);
  // The list is cleared only once the node is known to be an array or null, so an object here
  // leaves the old element in place.
  EXPECT_EQ(p.tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(p.on);
  EXPECT_EQ(p.ratio, 2.5);
  // Only the bad port is skipped: the first host keeps its ip and the default port 0, and the
  // second is read in full.
  EXPECT_EQ(p.hosts, (std::vector<Host>{{"a", 0}, {"b", 2}}));
  EXPECT_EQ(p.big, -3);

  // The message quotes the literal when a number has the right kind but does not fit, as in
  // "number 1.0 into"; a wrong kind gives just "number into". For nested records the innermost
  // record's name is followed by the whole field path, hence Host.hosts.ip.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"port":"80"})", "string into Go struct field Profile.port of type int"},
      {R"({"port":1.0})", "number 1.0 into Go struct field Profile.port of type int"},
      {R"({"port":1e2})", "number 1e2 into Go struct field Profile.port of type int"},
      {R"({"port":2147483648})", "number 2147483648 into Go struct field Profile.port of type int"},
      {R"({"small":-129})", "number -129 into Go struct field Profile.small of type int8"},
      {R"({"big":9223372036854775808})",
       "number 9223372036854775808 into Go struct field Profile.big of type int64"},
      {R"({"count":-1})", "number -1 into Go struct field Profile.count of type uint64"},
      {R"({"count":18446744073709551616})",
       "number 18446744073709551616 into Go struct field Profile.count of type uint64"},
      {R"({"ratio":1e400})", "number 1e400 into Go struct field Profile.ratio of type float64"},
      {R"({"on":0})", "number into Go struct field Profile.on of type bool"},
      {R"({"tags":"x"})", "string into Go struct field Profile.tags of type []string"},
      {R"({"tags":[1]})", "number into Go struct field Profile.tags of type string"},
      {R"({"counts":[1]})", "array into Go struct field Profile.counts of type map[string]int"},
      {R"({"limit":"x"})", "string into Go struct field Profile.limit of type int"},
      {R"({"host":true})", "bool into Go struct field Profile.host of type Host"},
      {R"({"hosts":[{"ip":1}]})", "number into Go struct field Host.hosts.ip of type string"},
      {R"({"extra":[1e999]})", "number 1e999 into Go struct field Profile.extra of type float64"},
  };
  for (const auto& c : cases) {
    Profile q;
    EXPECT_EQ(DecodeError(c.json, q), std::string("json: cannot unmarshal ") + c.error) << c.json;
    // Matters for the case with "limit":"x": Read creates the optional's value before decoding
    // into it, and must reset it on failure so that an unset limit does not turn into 0.
    EXPECT_FALSE(q.limit.has_value()) << c.json;
  }

  // Outside a record there is no field path, so the text says "Go value".
  int top = 0;
  EXPECT_EQ(DecodeError(R"("1")", top), "json: cannot unmarshal string into Go value of type int");
  // The 9 must disappear, since a list is cleared first. Each element is then appended as 0 before
  // it is read, so the failed "x" leaves 0 between 1 and 3.
  std::vector<int> list{9};
  EXPECT_EQ(DecodeError(R"([1,"x",3])", list),
            "json: cannot unmarshal string into Go value of type int");
  EXPECT_EQ(list, (std::vector<int>{1, 0, 3}));  // positions are kept
}

TEST(JsonDecode, NumberRanges) {
  Profile p;
  // These are the outermost values each integer type can hold; the neighbours just past several of
  // them are refused in the test above. The ratio shows that a double accepts a literal without a
  // fraction.
  ASSERT_EQ(DecodeError(R"({"small":-128,"big":-9223372036854775808,)"
                        R"("count":18446744073709551615,"port":2147483647,"ratio":7})",
                        p),
            "");
  EXPECT_EQ(p.small, -128);
  EXPECT_EQ(p.big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(p.count, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(p.port, 2147483647);
  EXPECT_EQ(p.ratio, 7.0);

  const struct {
    const char* json;
    double value;
  } doubles[] = {
      {"0.1", 0.1},
      {"-2.5E-3", -2.5e-3},
      {"1e-400", 0.0},  // below the smallest double: zero
      {"4.9406564584124654e-324", 5e-324},
      {"100000000000000000000000", 1e23},
  };
  for (const auto& c : doubles) {
    // Starts at -1 so that the 0.0 expected for 1e-400 proves an assignment took place. Too small
    // a number is accepted, unlike 1e400, which is an error.
    double d = -1;
    EXPECT_EQ(DecodeError(c.json, d), "") << c.json;
    EXPECT_EQ(d, c.value) << c.json;
  }
}

// Null has three effects: scalars, optionals and records keep their value, lists and maps are
// emptied, and a tree becomes null. Every field is set beforehand so that keeping and clearing can
// be told apart.
TEST(JsonDecode, Null) {
  Profile p;
  p.name = "n";
  p.port = 5;
  p.on = true;
  p.ratio = 1.5;
  p.limit = 3;
  p.host = {"h", 1};
  p.tags = {"t"};
  p.counts = {{"c", 1}};
  p.hosts = {{"x", 1}};
  p.extra = 1;
  ASSERT_EQ(DecodeError(R"({"name":null,"port":null,"on":null,"ratio":null,"limit":null,)"
                        R"("host":null,"tags":null,"counts":null,"hosts":null,"extra":null})",
                        p),
            "");
  EXPECT_EQ(p.name, "n");
  EXPECT_EQ(p.port, 5);
  EXPECT_TRUE(p.on);
  EXPECT_EQ(p.ratio, 1.5);
  // Read returns at once for null without resetting the optional, so null in the text does not
  // unset a limit.
  EXPECT_EQ(p.limit, 3);
  EXPECT_EQ(p.host, (Host{"h", 1}));
  EXPECT_TRUE(p.tags.empty());
  EXPECT_TRUE(p.counts.empty());
  EXPECT_TRUE(p.hosts.empty());
  EXPECT_TRUE(p.extra.is_null());

  Profile whole;
  whole.name = "kept";
  ASSERT_EQ(DecodeError(" null ", whole), "");
  EXPECT_EQ(whole.name, "kept");
}

TEST(JsonDecode, ListsReplacedMapsMerged) {
  Profile p;
  p.tags = {"a", "b"};
  // The old port 5 is there to show that it does not leak into the new element, whose text gives
  // no port.
  p.hosts = {{"x", 5}};
  p.counts = {{"a", 1}, {"b", 2}};
  p.limit = 1;
  ASSERT_EQ(
      DecodeError(R"({"tags":["c"],"hosts":[{"ip":"y"}],"counts":{"b":3,"c":4},"limit":8})", p),
      "");
  EXPECT_EQ(p.tags, std::vector<std::string>{"c"});
  EXPECT_EQ(p.hosts, (std::vector<Host>{{"y", 0}}));  // elements start afresh
  // Map members are inserted or overwritten one by one without clearing: a stays, b changes from 2
  // to 3, and c is added.
  EXPECT_EQ(p.counts, (std::map<std::string, int>{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(p.limit, 8);
}

TEST(JsonDecode, SyntaxErrors) {
  // The messages name the first offending character and what the parser was reading. In "01" the 0
  // is already a complete number, so the 1 counts as text after the value. The byte order mark is
  // reported by its first byte, 0xEF, shown as ï.
  const struct {
    std::string json;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"\x01\"", 3), "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"abc", "unexpected end of JSON input"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    // The starting 1 is neither null nor an array or object, so any assignment made before the
    // error was found would show.
    Value v = 1;
    EXPECT_EQ(DecodeError(c.json, v), c.error) << c.json;
    EXPECT_EQ(v, 1) << c.json;
  }

  // A syntax error anywhere leaves the target untouched.
  Profile p;
  p.name = "kept";
  // The name member is complete and valid before the text breaks off. It is still not stored,
  // because Decode parses the whole text before it assigns anything.
  EXPECT_EQ(DecodeError(R"({"name":"new","port":1,)", p), "unexpected end of JSON input");
  EXPECT_EQ(p.name, "kept");
  EXPECT_EQ(p.port, 0);
}

TEST(JsonDecode, DeepNestingWithinLimit) {
  // Exactly 10000 levels are accepted, and the 10001 brackets in SyntaxErrors are one too many.
  // Writing the tree back also takes the encoder to the same depth.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  Value v;
  ASSERT_EQ(DecodeError(deep, v), "");
  EXPECT_EQ(Compact(v), deep);
}

TEST(JsonDecode, StringContents) {
  // A surrogate pair joins into one character: d83d gives 0x3d and de00 gives 0x200, so 0x10000 +
  // (0x3d << 10) + 0x200 = 0x1F600. In the case d83d then 0041 the second escape is no low half,
  // so it is read on its own as A after the replacement character.
  const struct {
    std::string json, value;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9\u0000x")", std::string("éé\0x", 6)},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},                  // lone high surrogate
      {R"("\ude00\ude00")", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a low surrogate starts no pair
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"\"Привет \xe2\x80\xa8\"", "Привет \xe2\x80\xa8"},
      {"\"a\xff"
       "b\xc3\"",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},  // invalid bytes read as U+FFFD
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    // The old text must be replaced as a whole, also when the string reuses its buffer for the new
    // one.
    std::string s = "old";
    EXPECT_EQ(DecodeError(c.json, s), "") << c.json;
    EXPECT_EQ(s, c.value) << c.json;
  }

  // Keys are unescaped before they are matched.
  Keys k;
  ASSERT_EQ(DecodeError(R"({"\u006bey":1})", k), "");
  EXPECT_EQ(k.key, 1);
}

TEST(JsonDecode, StrictMode) {
  const DecodeOptions strict{.disallowUnknownFields = true};
  Profile p;
  // An unknown key does not stop decoding: Port comes after bogus and is still stored. The second
  // unknown key is dropped, as only the first error is kept.
  EXPECT_EQ(DecodeError(R"({"name":"a","bogus":1,"Port":2,"other\"":3})", p, strict),
            R"(json: unknown field "bogus")");
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.port, 2);  // case-folded keys are known fields

  // Unknown keys inside nested records are refused too; maps and trees take any key.
  EXPECT_EQ(DecodeError(R"({"hosts":[{"ip":"a","x":1}]})", p, strict),
            R"(json: unknown field "x")");
  // Unknown keys are looked for only in ReadRecord, which maps and trees do not pass through.
  EXPECT_EQ(DecodeError(R"({"counts":{"any":1},"extra":{"any":1}})", p, strict), "");
  EXPECT_EQ(DecodeError(R"({"bogus":1})", p), "");
}

TEST(JsonDecode, FreeFormTrees) {
  // Number kinds follow the literal. -3 is signed, and 18446744073709551615 is too large for int64
  // but fits uint64. 1.0 and 1e2 are floating for their form, and 100000000000000000000 because it
  // exceeds uint64.
  Value v;
  ASSERT_EQ(DecodeError(R"({"i":-3,"u":18446744073709551615,"f":1.0,"e":1e2,)"
                        R"("big":100000000000000000000,"s":"x","a":[true,null,{}],"d":1,"d":2})",
                        v),
            "");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"], -3);
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"], std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["big"], 1e20);
  EXPECT_EQ(v["a"], Value::parse("[true,null,{}]"));
  EXPECT_EQ(v["d"], 2);

  // An ordered tree keeps the document's order (a repeated key keeps its place).
  OrderedValue o;
  // The second b overwrites the value 1 with 3 but stays ahead of a.
  ASSERT_EQ(DecodeError(R"({"b":1,"a":{"z":0,"y":0},"b":3})", o), "");
  EXPECT_EQ(Compact(o), R"({"b":3,"a":{"z":0,"y":0}})");

  // A tree decodes into a record as its written form would.
  Profile p;
  // The tree is first written as compact text, where the double 3.0 becomes 3, and an int can take
  // that. The literal 3.0 in a text would be refused, as 1.0 is for port above.
  ASSERT_OK(DecodeTree(Value{{"port", 3.0}, {"NAME", "n"}}, p));
  EXPECT_EQ(p.port, 3);
  EXPECT_EQ(p.name, "n");
}

TEST(JsonRoundTrip, RecordsSurviveEncodeAndDecode) {
  Profile p;
  // Mixes characters that are escaped for different reasons: quotes, the HTML characters, a line
  // separator and control bytes.
  p.name = "Имя \"q\" <&> \u2028\t\x01";
  p.port = -1;
  p.on = true;
  p.ratio = 1.0 / 3;
  p.small = -5;
  p.big = std::numeric_limits<int64_t>::max();
  p.count = std::numeric_limits<uint64_t>::max();
  p.tags = {"", "x"};
  p.counts = {{"k", -1}};
  // A present 0 must come back as 0 and not as unset; the two are written as 0 and null.
  p.limit = 0;
  p.host = {"h", 2};
  p.hosts = {{"a", 1}, {"b", 0}};
  p.extra = Value{{"n", {1, 2.5, "s"}}};
  for (const auto& bytes : {*EncodeIndent(p), *EncodeCompact(p)}) {
    Profile back;
    // Strict mode also proves that each key the encoder writes is one the decoder knows.
    ASSERT_EQ(DecodeError(bytes, back, {.disallowUnknownFields = true}), "") << bytes;
    // Compares the written forms, which covers all fields at once. The host with port 0 is written
    // without it and gets 0 back from the default of a new element.
    EXPECT_EQ(Compact(back), Compact(p));
  }
}

}  // namespace
}  // namespace velmora::json
