// The observation transform: placement of every input in the model input
// tree, text inputs and custom inputs.
#include <functional>

#include "tovrel/adapters/apply/obs.hpp"

#include "transform_util.hpp"

namespace tovrel::adapters::transform_obs_test {
namespace {

using namespace testing;

// Both `at` and `source` go through `path`, so "lang.x" becomes two key segments. Without a fill,
// a source that can't be resolved leaves the input out of the payload, while with a fill that text
// is placed instead.
ObsPlan text_input(const std::string& at, std::optional<std::string> source,
                   std::optional<std::string> fill, TextContainer container = TextContainer::Str) {
  TextPlan t;
  t.placement = path(at);
  if (source) t.source = path(*source);
  t.fill = std::move(fill);
  t.container = container;
  return t;
}
// The single constant piece has dim 1, so the input becomes a one-element float32 tensor. Its
// value marks which input landed where: with two inputs at "a[0]", the result float32[1]{2} proves
// that the second one won.
ObsPlan state_input(const std::string& at, double value) {
  StatePlan s;
  s.placement = path(at);
  StatePiece p;
  p.source = ConstantSource{value};
  p.dim = 1;
  s.pieces.push_back(p);
  s.dtype = "float32";
  return s;
}
ObsPlan image_input(const std::string& at, const std::string& source) {
  ImagePlan i;
  i.placement = path(at);
  i.source = FeatureSource{path(source)};
  i.resample = "bilinear";
  i.dtype = "uint8";
  return i;
}
ObsPlan custom_input(const std::string& at, const std::string& transform) {
  CustomPlan c;
  c.placement = path(at);
  // The key is the placement turned back into text, so an input at "x.y" reaches the custom
  // transform with the key "x.y".
  c.key = c.placement.to_string();
  c.transform = transform;
  return c;
}

// Places the number of the "n" entry for "m:num", nothing for "m:none", and
// fails for anything else; records what it was called with.
class RecordingCustoms final : public CustomTransform {
 public:
  // Mutable because `apply` is const but has to append. The entries pile up over every transform
  // run that is given the same object, so the order of the runs matters to the checks on it.
  mutable std::vector<std::string> calls;
  Result<std::optional<Value>> apply(std::string_view key, std::string_view transform,
                                     const ObsMap& o) const override {
    calls.push_back(std::string(key) + "/" + std::string(transform));
    // The observation must hold an entry "n" whenever an input uses "m:num".
    if (transform == "m:num") return std::optional<Value>(o.at("n"));
    // A successful result around an empty optional: there is nothing to place, but the step goes
    // on. The error below ends it instead.
    if (transform == "m:none") return std::optional<Value>{};
    return tl::unexpected("custom transform " + std::string(transform) + " failed");
  }
};

// `inputs` are applied in the order listed, which decides the conflict and replacement rows.
// `expected` is the text from `outcome`: the shown payload, or "ERR " and the error message.
struct Case {
  std::string name;
  std::vector<ObsPlan> inputs;
  std::string expected;
};

TEST(TransformObs, CaseTable) {
  // The 1 x 1 x 1 pattern has the single byte (0 * 7 + 3) = 3, hence the {3} in the image row. "n"
  // serves as a source that exists but isn't text, and "missing" and "nope" have to stay out of
  // this map for their rows to work.
  const ObsMap o =
      obs({{"lang", txt("fr")}, {"n", num(2.0)}, {"cam", Value::tensor(pattern(1, 1, 1))}});
  // Some rows list inputs out of index order to show that the tree doesn't depend on it. In the
  // "deep" row, "a.b[0][1]" creates map a, list b, and an inner list whose skipped slot 0 is
  // filled with an empty map before the tensor goes to slot 1.
  const std::vector<Case> cases = {
      {"no inputs", {}, "{}"},
      {"root twice",
       {state_input("", 1), state_input("", 2)},
       "ERR two model inputs both target the root payload placement"},
      {"root value", {state_input("", 1)}, "float32[1]{1}"},
      {"tuple inside a dict",
       {state_input("images[1]", 2), state_input("images[0]", 1)},
       "{images: [float32[1]{1}, float32[1]{2}]}"},
      {"skipped slots are maps", {state_input("a[2]", 1)}, "{a: [{}, {}, float32[1]{1}]}"},
      {"list root", {state_input("[1].x", 1)}, "[{}, {x: float32[1]{1}}]"},
      {"deep",
       {state_input("a.b[0][1]", 1), state_input("a.c", 2)},
       "{a: {b: [[{}, float32[1]{1}]], c: float32[1]{2}}}"},
      {"map over tensor",
       {state_input("a", 1), state_input("a.b", 2)},
       "ERR payload placement conflict: expected a Map to place key 'b'"},
      {"list over map",
       {state_input("a.b", 1), state_input("a[0]", 2)},
       "ERR payload placement conflict: expected a List to place index [0]"},
      {"later input replaces",
       {state_input("a[0]", 1), state_input("a[0]", 2)},
       "{a: [float32[1]{2}]}"},
      {"text from source", {text_input("t", "lang", "en")}, R"({t: Text("fr")})"},
      {"text fill", {text_input("t", "missing", "en")}, R"({t: Text("en")})"},
      {"text fill for a broken path", {text_input("t", "lang.x", "en")}, R"({t: Text("en")})"},
      {"text in a list",
       {text_input("t", "lang", std::nullopt, TextContainer::List)},
       R"({t: [Text("fr")]})"},
      {"text of another kind",
       {text_input("task", "n", "en")},
       "ERR text input 'task' resolved to 'n', but Number(2.0) is not a string"},
      {"text without fill is absent",
       {text_input("t", "missing", std::nullopt), state_input("s", 1)},
       "{s: float32[1]{1}}"},
      {"only absent text", {text_input("t", "missing", std::nullopt)}, "{}"},
      {"image", {image_input("img", "cam")}, "{img: uint8[1, 1, 1]{3}}"},
      {"image failure ends the step",
       {state_input("s", 1), image_input("img", "nope")},
       "ERR observation is missing entry 'nope' for source 'nope'; available: ['cam', 'lang', "
       "'n']"},
  };
  // The row name is added to a failure because all rows share this one line. EXPECT lets the
  // remaining rows run after a mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(transform_obs(c.inputs, o, SkipCustoms{})), c.expected) << c.name;
}

TEST(TransformObs, CustomInputs) {
  const ObsMap o = obs({{"n", num(4)}});
  const std::vector<ObsPlan> inputs = {custom_input("a", "m:num"), custom_input("b", "m:none"),
                                       state_input("c", 1)};
  // With `SkipCustoms` neither "a" nor "b" leaves a trace, not even an empty key, and the state
  // input after them is still placed.
  EXPECT_EQ(outcome(transform_obs(inputs, o, SkipCustoms{})), "{c: float32[1]{1}}");
  RecordingCustoms customs;
  EXPECT_EQ(outcome(transform_obs(inputs, o, customs)), "{a: Number(4.0), c: float32[1]{1}}");
  // "b/m:none" is recorded although it placed nothing, so the input was asked and not skipped. The
  // calls follow the order of the inputs.
  EXPECT_EQ(customs.calls, (std::vector<std::string>{"a/m:num", "b/m:none"}));
  const std::vector<ObsPlan> failing = {custom_input("x.y", "m:bad")};
  EXPECT_EQ(outcome(transform_obs(failing, o, customs)), "ERR custom transform m:bad failed");
  // Only the last entry is checked, since the two calls from the earlier run are still in the
  // list.
  EXPECT_EQ(customs.calls.back(), "x.y/m:bad");
}

TEST(TransformObs, BuilderAndInsert) {
  NodeBuilder b;
  ASSERT_TRUE(b.place(path("k"), num(1)));
  // A root that holds anything refuses a value for the whole payload.
  EXPECT_EQ(b.place(path(""), num(2)).error(),
            "two model inputs both target the root payload placement");
  // The root placed first blocks every later path below it.
  NodeBuilder r;
  ASSERT_TRUE(r.place(path(""), num(1)));
  EXPECT_EQ(r.place(path("k"), num(2)).error(),
            "payload placement conflict: expected a Map to place key 'k'");
  // The refused placement must leave the builder as it was, so finishing still gives the first
  // value and not the second.
  EXPECT_EQ(show(std::move(r).finish()), "Number(1.0)");
  Value v = Value::list();
  // Insertion works in place on a value that already exists. The first [0] appends an inner list
  // to the empty outer one, and the second [0] puts the number into that inner list.
  ASSERT_TRUE(insert_at(v, path("[0][0]").segments(), num(3)));
  EXPECT_EQ(show(v), "[[Number(3.0)]]");
}

}  // namespace
}  // namespace tovrel::adapters::transform_obs_test
