// Fuzz harness: the JSON codec over free-form trees.
//
// Properties: a text the decoder accepts gives a tree that the encoder writes
// in both forms, that each written form reads back as the same tree, and that
// the written form is a fixed point from its second writing on;
// an ordered tree reads back equal to the sorted one; a text refused for its
// syntax leaves the target as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "testing/fuzz_check.h"

namespace {

using namespace velmora;

template <class Tree>
void checkRoundTrip(std::string_view input) {
  Tree tree = Tree::array({"untouched"});
  const Tree before = tree;
  if (auto read = json::Decode(input, tree); !read) {
    // A syntax error leaves the target untouched. A number beyond the double
    // range is a type error, as in Go: the rest of the tree is decoded and
    // must write and read back like any other.
    if (!read.error().message().starts_with("json: cannot unmarshal number")) {
      VELMORA_FUZZ_CHECK(tree == before, read.error().message());
      return;
    }
  }
  for (bool indent : {false, true}) {
    const auto write = [indent](const Tree& t) {
      auto written = indent ? json::EncodeIndent(t) : json::EncodeCompact(t);
      VELMORA_FUZZ_CHECK(written.has_value(), written.error().message());
      return *written;
    };
    const auto read = [](const std::string& text) {
      Tree t;
      VELMORA_FUZZ_CHECK(json::Decode(text, t).has_value(), text);
      return t;
    };
    const std::string written = write(tree);
    const Tree again = read(written);
    VELMORA_FUZZ_CHECK(again == tree, written);
    // A double -0 is written "-0", as Go writes it, and reads back as the
    // integer 0 (equal, and written "0"): the written form is a fixed point
    // from the second writing on.
    const std::string rewritten = write(again);
    VELMORA_FUZZ_CHECK(write(read(rewritten)) == rewritten, written + "\n" + rewritten);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = velmora::testing::FuzzText(data, size);
  checkRoundTrip<json::Value>(input);
  checkRoundTrip<json::OrderedValue>(input);

  json::OrderedValue ordered;
  json::Value sorted;
  if (json::Decode(input, ordered) && json::Decode(input, sorted)) {
    auto written = json::EncodeCompact(ordered);
    VELMORA_FUZZ_CHECK(written.has_value());
    json::Value reread;
    VELMORA_FUZZ_CHECK(json::Decode(*written, reread) && reread == sorted, *written);
  }
  return 0;
}
