/*
 * Pins what the model-spec reader accepts, what canonical text it leads to, and which message and
 * path a refusal carries. Small helpers build pairs of an input document and its expected text,
 * and one parameterized test runs each pair through the read-and-write round trip. The helpers
 * stack up: those for rotation literals and encodings wrap their text in a state part, which is
 * wrapped in a state leaf, which is wrapped in a document. Three plain tests follow for one full
 * document, for defaults held in memory, and for fills that are not finite.
 */
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/adapters/action.hpp"

#include "test_util.hpp"

namespace tovrel::adapters::model_spec_test {
namespace {

using testing::Case;
using testing::model_outcome;

// The smallest output the reader takes from an object: components has to be there, even if empty,
// while clip may be left out. It keeps the output half of a document from failing, so that a case
// about the input shows just the input's behaviour.
const std::string A = R"({"components":[]})";
// The same empty action as the writer prints it. The clip key is written as null even when the
// document did not have it, so expected texts need this form and not the shorter one above.
const std::string AW = R"({"components":[],"clip":null})";

// A document whose input is `input` and whose output is the empty action.
std::string in(const std::string& input) {
  // The input text is spliced in as raw JSON, so the caller supplies a complete value with its own
  // braces, brackets or quotes. For the argument {} the result is
  // {"input":{},"output":{"components":[]}}.
  return R"({"input":)" + input + R"(,"output":)" + A + "}";
}
// Its canonical text when the input is written as `input`.
std::string in_w(const std::string& input) {
  // The argument must already be in the writer's form, with its key order, its filled-in defaults
  // and floats such as 1.0, because the comparison is made on the exact text and nothing here
  // normalizes it.
  return R"({"input":)" + input + R"(,"output":)" + AW + "}";
}
// A document whose output is `output`.
std::string out(const std::string& output) { return R"({"input":{},"output":)" + output + "}"; }
// Builds the same text as the function above; the separate name marks the expected side of a case,
// where the argument has to be canonical. The empty input dict needs no second form, since {} is
// written back as {}.
std::string out_w(const std::string& output) { return R"({"input":{},"output":)" + output + "}"; }
// Builds the expected text of a refusal. The path is a single dot for the document itself, and
// otherwise a chain such as output.components[0].dim. The line and column that the reader can add
// to a message are not part of these texts, so the layout of a case's JSON does not matter.
std::string err(const std::string& path, const std::string& msg) {
  return "ERR " + path + ": " + msg;
}

// The image keys that the writer prints even at their defaults, in its order. The text starts
// without a comma, so whoever uses it has to put one after the role. A case that changes one of
// these keys cannot use this constant and spells out the whole leaf, as the normalize, dtype and
// lead_dims cases do. The same goes for channels, which the writer puts between layout and dtype
// but leaves out when it is not set.
const std::string IMG_DEFAULT_TAIL =
    R"("height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":false,"lead_dims":0,"upside_down":false,"resample":"bilinear")";
// Expected text of an image leaf whose always-written keys are at their defaults. The extra text
// goes after resample, must begin with its own comma, and must follow the writer's order, for
// example stack before stack_pad. Defaults of the later keys are left out: a stack of 1, the crop
// mode zoom, the channel order rgb and the stack pad first give the same text as not setting them.
// Unknown keys come last and sorted, so colour precedes x-note whatever their order in the
// document.
std::string img_w(const std::string& role, const std::string& extra = "") {
  return R"({"type":"image","role":")" + role + R"(",)" + IMG_DEFAULT_TAIL + extra + "}";
}
// The keys are given without a comma at either end. The image cases built on this show that checks
// do not run in document order: a crop of 2 is reported ahead of a stack of 0, and a stack of 70
// is reported ahead of the absent role. Some values are also rewritten: render 224 becomes
// [224,224], a fit list drops repeats, and a fit list with one name becomes that bare name.
// Whole-number fields refuse floats, so a stack written as 2.0 fails even though its value is
// whole.
std::string img(const std::string& keys) { return R"({"type":"image",)" + keys + "}"; }

// An empty fixture that the eight suites below share, each under its own prefix. To cover a new
// behaviour it is enough to add a Case to the suite it belongs to. GoogleTest needs the prefixes
// to be distinct, and also the names that the generator passed as the last argument gives to the
// cases within a suite.
class ModelSpecDoc : public ::testing::TestWithParam<Case> {};

// Success and refusal are compared as one whole string, so a case fails on a changed key order, a
// new default or a reworded message alike. The document may be an object with its keys in either
// order or an array of input and then output, and both lead to the same object text with input
// first. An empty object reports input as the first absent field. A top-level duplicate is
// refused, while within an image leaf the later of two equal keys wins.
TEST_P(ModelSpecDoc, ReadsToCanonicalTextOrRefuses) {
  // In the tree cases a dict is a leaf when its type key holds a string; a type key with any other
  // value tried here is refused as a reserved name. An unknown type, even an empty string, is kept
  // with its content, keys sorted and 1e2 written as 100.0. For refusals of content under input,
  // the path keeps array indices but not dict keys: a bad stack at [{"a":{"b":...}}] is reported
  // at input[0]. Malformed JSON in the same place does name the keys.
  EXPECT_EQ(model_outcome(GetParam().doc), GetParam().expected);
}

// ---------------------------------------------------------------- document

INSTANTIATE_TEST_SUITE_P(
    Document, ModelSpecDoc,
    ::testing::Values(
        Case{in("{}"), in_w("{}")}, Case{in("[]"), in_w("[]")},
        Case{R"({"output":{"components":[]},"input":{}})", in_w("{}")},
        Case{"[{}, " + A + "]", in_w("{}")},
        Case{"[{}]", err(".", "invalid length 1, expected struct ModelSpec with 2 elements")},
        Case{"[]", err(".", "invalid length 0, expected struct ModelSpec with 2 elements")},
        Case{"[{}, " + A + ", 1]", err(".", "invalid length 3, expected 2 elements in sequence")},
        Case{"5", err(".", "invalid type: integer `5`, expected struct ModelSpec")},
        Case{"\"x\"", err(".", "invalid type: string \"x\", expected struct ModelSpec")},
        Case{R"({"inputs":{}})",
             err("inputs", "unknown field `inputs`, expected `input` or `output`")},
        Case{R"({"input":{}})", err(".", "missing field `output`")},
        Case{R"({"output":{"components":[]}})", err(".", "missing field `input`")},
        Case{"{}", err(".", "missing field `input`")},
        Case{R"({"input":{},"input":{}})", err(".", "duplicate field `input`")},
        Case{R"({"input":{},"output":{"components":[]},"output":{"components":[]}})",
             err(".", "duplicate field `output`")},
        // The first failure in document order wins.
        Case{R"({"input":5,"x":1})", err("input",
                                         "invalid type: integer `5`, expected a model input leaf, "
                                         "a dict of nodes, or a tuple "
                                         "(array) of nodes")}),
    testing::case_name);

// ---------------------------------------------------------------- tree

INSTANTIATE_TEST_SUITE_P(
    Tree, ModelSpecDoc,
    ::testing::Values(
        Case{in(R"({"type":"image","role":"image/primary"})"), in_w(img_w("image/primary"))},
        Case{
            in(R"({"b":{"type":"text","role":"t"},"a":{"type":"custom","transform":"m:f"}})"),
            in_w(
                R"({"a":{"type":"custom","transform":"m:f"},"b":{"type":"text","role":"t","container":"str","fill":null}})")},
        Case{
            in(R"({"cam":{"type":7}})"),
            err("input", "the reserved key \"type\" may not name a dict child (model input tree)")},
        Case{
            in(R"({"cam":{"type":null}})"),
            err("input", "the reserved key \"type\" may not name a dict child (model input tree)")},
        Case{in(R"([{},{"a":{"type":{"type":"image"}}}])"),
             err("input[1]",
                 "the reserved key \"type\" may not name a dict child (model input tree)")},
        Case{in(R"({"depth":{"type":"depth","role":"x"}})"),
             in_w(R"({"depth":{"role":"x","type":"depth"}})")},
        Case{in(R"({"d":{"type":"","z":{"b":1,"a":[1e2]}}})"),
             in_w(R"({"d":{"type":"","z":{"a":[100.0],"b":1}}})")},
        Case{in(R"({"type":"Image","role":"r"})"), in_w(R"({"role":"r","type":"Image"})")},
        Case{in(R"([{"type":"image","role":"r"},5])"),
             err("input[1]",
                 "invalid type: integer `5`, expected a model input leaf, a dict of nodes, or a "
                 "tuple "
                 "(array) of nodes")},
        Case{in(R"([[{"x":"cam"}]])"),
             err("input[0][0]",
                 "invalid type: string \"cam\", expected a model input leaf, a dict of nodes, or a "
                 "tuple (array) of nodes")},
        Case{in(R"({"a":{"type":"image","role":"r","stack":0}})"),
             err("input", "stack must be between 1 and 64, got 0")},
        Case{in(R"([{"a":{"b":{"type":"image","role":"r","stack":0}}}])"),
             err("input[0]", "stack must be between 1 and 64, got 0")},
        Case{in(R"({"type":"image","stack":0})"),
             err("input", "stack must be between 1 and 64, got 0")},
        Case{in(R"({"type":"image","stack":0,"crop":2})"),
             err("input", "must be a fraction in (0, 1], got 2")},
        Case{in(R"({"type":"image","role":"a","role":"b"})"), in_w(img_w("b"))},
        Case{in(R"({"type":"image","role":"r","x-note":1,"colour":"red"})"),
             in_w(img_w("r", R"(,"colour":"red","x-note":1)"))}),
    testing::case_name);

// ---------------------------------------------------------------- image

INSTANTIATE_TEST_SUITE_P(Image, ModelSpecDoc,
                         ::testing::
                             Values(Case{in(img(R"("role":"r","stack":1)")), in_w(img_w("r"))},
                                    Case{in(img(R"("role":"r","stack":64)")),
                                         in_w(img_w("r", R"(,"stack":64)"))},
                                    Case{in(img(R"("role":"r","stack":65)")),
                                         err("input", "stack must be between 1 and 64, got 65")},
                                    Case{in(img(R"("role":"r","stack":2.0)")),
                                         err("input", "must be a non-negative integer, got 2")},
                                    Case{in(img(R"("role":"r","crop":1)")),
                                         in_w(img_w("r", R"(,"crop":1.0)"))},
                                    Case{in(img(R"("role":"r","crop":0)")),
                                         err("input", "must be a fraction in (0, 1], got 0")},
                                    Case{in(img(R"("role":"r","crop_area":1.5)")),
                                         err("input", "must be a fraction in (0, 1], got 1.5")},
                                    Case{in(img(R"("role":"r","crop":null)")), in_w(img_w("r"))},
                                    Case{in(img(R"("role":"r","crop":0.5,"crop_area":0.25)")),
                                         in_w(img_w("r", R"(,"crop":0.5,"crop_area":0.25)"))},
                                    Case{in(img(R"("role":"r","jpeg_quality":100)")),
                                         in_w(img_w("r", R"(,"jpeg_quality":100)"))},
                                    Case{in(img(R"("role":"r","jpeg_quality":0)")),
                                         err("input",
                                             "jpeg_quality must be between 1 and 100, got 0")},
                                    Case{in(img(R"("role":"r","jpeg_quality":101)")),
                                         err("input",
                                             "jpeg_quality must be between 1 and 100, got 101")},
                                    Case{in(img(R"("role":"r","render":224)")),
                                         in_w(img_w("r", R"(,"render":[224,224])"))},
                                    Case{in(img(R"("role":"r","render":[0,10])")),
                                         err("input", "height must be between 1 and 4096, got 0")},
                                    Case{
                                        in(img(R"("role":"r","normalize":true)")),
                                        in_w(
                                            R"({"type":"image","role":"r","height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":true,"lead_dims":0,"upside_down":false,"resample":"bilinear"})")},
                                    Case{
                                        in(img(R"("role":"r","normalize":[0,1])")),
                                        in_w(
                                            R"({"type":"image","role":"r","height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":[0.0,1.0],"lead_dims":0,"upside_down":false,"resample":"bilinear"})")},
                                    Case{in(img(R"("role":"r","normalize":[1,0])")),
                                         err("input",
                                             "range [min, max] must have min <= max, got [1, 0]")},
                                    Case{
                                        in(img(R"("role":"r","normalize":[0.5,0.5])")),
                                        in_w(
                                            R"({"type":"image","role":"r","height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":[0.5,0.5],"lead_dims":0,"upside_down":false,"resample":"bilinear"})")},
                                    Case{in(img(R"("role":"r","normalize":null)")),
                                         err("input",
                                             "invalid type: null, expected a bool or a normalize "
                                             "range [min, max]")},
                                    Case{in(img(R"("role":"r","normalize":"unit")")),
                                         err("input",
                                             "invalid type: string \"unit\", expected a bool or a "
                                             "normalize range [min, max]")},
                                    Case{in(img(R"("role":"r","fill":255)")),
                                         in_w(img_w("r", R"(,"fill":255)"))},
                                    Case{in(img(R"("role":"r","fill":256)")),
                                         err("input", "invalid value: integer `256`, expected u8")},
                                    Case{in(img(R"("role":"r","fill":-1)")),
                                         err("input", "invalid value: integer `-1`, expected u8")},
                                    Case{in(img(R"("role":"r","fill":1.5)")),
                                         err("input",
                                             "invalid type: floating point `1.5`, expected u8")},
                                    Case{in(img(R"("role":"r","stack_pad":"first")")),
                                         in_w(img_w("r"))},
                                    Case{in(img(R"("role":"r","stack_pad":"black","stack":2)")),
                                         in_w(img_w("r", R"(,"stack":2,"stack_pad":"black")"))},
                                    Case{in(img(R"("role":"r","stack_pad":"zero")")),
                                         err("input",
                                             "unknown variant `zero`, expected `first` or "
                                             "`black`")},
                                    Case{
                                        in(img(R"("role":"r","layout":"CHW")")),
                                        err("input",
                                            "unknown variant `CHW`, expected `hwc` or `chw`")},
                                    Case{in(img(R"("role":"r","layout":null)")),
                                         err("input",
                                             "invalid type: null, expected enum ImageLayout")},
                                    Case{
                                        in(img(
                                            R"("role":"r","dtype":"float64","resample":"nearest")")),
                                        in_w(
                                            R"({"type":"image","role":"r","height":null,"width":null,"layout":"hwc","dtype":"float64","normalize":false,"lead_dims":0,"upside_down":false,"resample":"nearest"})")},
                                    Case{in(img(R"("role":"r","channel_order":"bgr")")),
                                         in_w(img_w("r", R"(,"channel_order":"bgr")"))},
                                    Case{
                                        in(img(
                                            R"("role":"r","channel_order":"rgb","crop_mode":"zoom")")),
                                        in_w(img_w("r"))},
                                    Case{in(img(R"("role":"r","x-origin":[1,2])")),
                                         in_w(img_w("r", R"(,"x-origin":[1,2])"))},
                                    Case{in(img(R"("stack":70)")),
                                         err("input", "stack must be between 1 and 64, got 70")},
                                    Case{in(img(R"("stack":2)")), err("input",
                                                                      "missing field `role`")},
                                    Case{in(img(R"("role":null)")),
                                         err("input", "invalid type: null, expected a string")},
                                    Case{in(img(R"("role":"r","optional":null)")),
                                         err("input", "invalid type: null, expected a boolean")},
                                    Case{in(img(R"("role":"r","fit":["pad","letterbox","pad"])")),
                                         in_w(img_w("r", R"(,"fit":["pad","letterbox"])"))},
                                    Case{in(img(R"("role":"r","fit":["crop"])")),
                                         in_w(img_w("r", R"(,"fit":"crop")"))},
                                    Case{in(img(R"("role":"r","fit":[])")),
                                         err("input",
                                             "an encoding preference list must name at least one "
                                             "encoding")},
                                    Case{in(img(R"("role":"r","offsets":[-2,-1,0],"stack":3)")),
                                         in_w(img_w("r", R"(,"stack":3,"offsets":[-2,-1,0])"))},
                                    // Every key, in the writer's order.
                                    Case{
                                        in(img(R"("stack_pad":"black","offsets":[-1,0],"render":[2,3],"channel_order":"bgr","jpeg_quality":5,"crop_mode":"slice","crop_area":0.5,"crop":0.25,"stack":2,"fill":3,"optional":true,"fit":"pad","allow_upscale":true,"resample":"area","upside_down":true,"lead_dims":1,"normalize":[-1,1],"dtype":"float32","channels":3,"layout":"chw","width":8,"height":4,"role":"r","zz":null)")), in_w(
                                                                                                                                                                                                                                                                                                                                                                                                                                        R"({"type":"image","role":"r","height":4,"width":8,"layout":"chw","channels":3,"dtype":"float32","normalize":[-1.0,1.0],"lead_dims":1,"upside_down":true,"resample":"area","allow_upscale":true,"fit":"pad","optional":true,"fill":3,"stack":2,"crop":0.25,"crop_area":0.5,"crop_mode":"slice","jpeg_quality":5,"channel_order":"bgr","render":[2,3],"offsets":[-1,0],"stack_pad":"black","zz":null})")}),
                         testing::case_name);

// ---------------------------------------------------------------- text, custom

INSTANTIATE_TEST_SUITE_P(
    TextAndCustom, ModelSpecDoc,
    ::testing::Values(
        Case{in(R"({"type":"text","role":"text/instruction"})"),
             in_w(R"({"type":"text","role":"text/instruction","container":"str","fill":null})")},
        Case{in(R"({"type":"text","fill":"go","container":"list","role":"t"})"),
             in_w(R"({"type":"text","role":"t","container":"list","fill":"go"})")},
        Case{in(R"({"type":"text","role":"t","fill":null})"),
             in_w(R"({"type":"text","role":"t","container":"str","fill":null})")},
        Case{in(R"({"type":"text","role":"t","container":"array"})"),
             err("input", "unknown variant `array`, expected `str` or `list`")},
        Case{in(R"({"type":"text","fill":"x"})"), err("input", "missing field `role`")},
        Case{in(R"({"type":"text","container":"lst"})"),
             err("input", "unknown variant `lst`, expected `str` or `list`")},
        Case{in(R"({"type":"custom"})"), err("input", "missing field `transform`")},
        Case{in(R"({"type":"custom","transform":5})"),
             err("input", "invalid type: integer `5`, expected a string")},
        Case{in(R"({"type":"custom","x-doc":"d","transform":"m:f"})"),
             in_w(R"({"type":"custom","transform":"m:f","x-doc":"d"})")},
        Case{in(R"({"type":"text","role":"t","lang":"en"})"),
             in_w(R"({"type":"text","role":"t","container":"str","fill":null,"lang":"en"})")}),
    testing::case_name);

// ---------------------------------------------------------------- state

std::string st(const std::string& keys) { return in(R"({"type":"state",)" + keys + "}"); }
// The writer adds dtype as float32 when the document gives none, so nearly every expected text
// passed here must contain it. A container of array, the default, is left out, and pad_to and
// reshape are printed just when they are set. The order is components, pad_to, dtype, reshape,
// container, and then unknown keys.
std::string st_w(const std::string& keys) { return in_w(R"({"type":"state",)" + keys + "}"); }
// A quaternion with its scalar part last, here the one for no rotation. It is valid on its own, so
// where a case that uses it is refused, the reason lies in the part around it. The integers come
// back as floats, which is why the expected texts spell out [0.0,0.0,0.0,1.0].
const std::string R_ID = R"({"encoding":"quat_xyzw","value":[0,0,0,1]})";

// A part with a role reads from the env; one without a role is a constant that needs dim and may
// carry fill, and a state of constants alone is refused. A roled part with nothing else left to
// print shrinks to its bare name: {"role":"a","fill":0} becomes "a", and so does a fill of -0.0.
// Errors come in a fixed order and not in document order. With {"scale":"x","dim":-1,"role":"a"}
// the dim is reported although scale stands first, and a bad component is reported ahead of a bad
// pad_to.
INSTANTIATE_TEST_SUITE_P(
    State, ModelSpecDoc,
    ::testing::Values(
        Case{st(R"("components":["proprio/joint_pos"])"),
             st_w(R"("components":["proprio/joint_pos"],"dtype":"float32")")},
        Case{st(R"("components":[{"role":"a"}])"), st_w(R"("components":["a"],"dtype":"float32")")},
        Case{st(R"("components":[{"role":"a","dim":3}])"),
             st_w(R"("components":[{"role":"a","dim":3}],"dtype":"float32")")},
        Case{st(R"("components":[{"x-unit":"m","role":"a"}])"),
             st_w(R"("components":[{"role":"a","x-unit":"m"}],"dtype":"float32")")},
        Case{st(R"("components":[])"), err("input", "a state input needs at least one component")},
        Case{st(R"("components":[{"dim":3,"fill":1}])"),
             err("input",
                 "a state input of only constant parts reads nothing from the env; give it at "
                 "least one "
                 "roled part")},
        Case{st(R"("components":[{"dim":3,"fill":1},"a"])"),
             st_w(R"("components":[{"dim":3,"fill":1.0},"a"],"dtype":"float32")")},
        Case{st(R"("components":[{"fill":1},"a"])"),
             err("input", "a constant (role-less) state part needs dim to size itself")},
        Case{st(R"("components":[{"dim":2,"scale":2},"a"])"),
             err("input",
                 "a constant (role-less) state part carries only dim and fill; drop "
                 "encoding/index/range/optional/post_rotate/scale/offset/frame")},
        Case{st(R"("components":[{"dim":2,"optional":true},"a"])"),
             err("input",
                 "a constant (role-less) state part carries only dim and fill; drop "
                 "encoding/index/range/optional/post_rotate/scale/offset/frame")},
        Case{
            st(R"("components":[{"role":"a","dim":2,"index":0}])"),
            err("input",
                "state part Some(\"a\") sets both dim and index; index selects one element and dim "
                "truncates to the leading N -- set one, not both")},
        Case{st(R"("components":[{"dim":2,"index":0},"a"])"),
             err("input",
                 "state part None sets both dim and index; index selects one element and dim "
                 "truncates "
                 "to the leading N -- set one, not both")},
        Case{
            st(R"("components":[{"role":"a","fill":1}])"),
            err("input",
                "state part \"a\": fill applies only to a constant (role-less) or optional part; a "
                "roled, non-optional part takes its values from the env")},
        Case{st(R"("components":[{"role":"a","fill":1,"optional":true}])"),
             st_w(R"("components":[{"role":"a","optional":true,"fill":1.0}],"dtype":"float32")")},
        Case{st(R"("components":[{"role":"a","fill":0}])"),
             st_w(R"("components":["a"],"dtype":"float32")")},
        Case{st(R"("components":[{"role":"a","fill":-0.0}])"),
             st_w(R"("components":["a"],"dtype":"float32")")},
        Case{st(R"("components":[{"role":"a","post_rotate":)" + R_ID + "}]"),
             err("input", "state part \"a\": post_rotate needs a rotation encoding")},
        Case{
            st(R"("components":[{"role":"a","encoding":"quat_xyzw","post_rotate":)" + R_ID + "}]"),
            st_w(
                R"("components":[{"role":"a","encoding":"quat_xyzw","post_rotate":{"encoding":"quat_xyzw","value":[0.0,0.0,0.0,1.0]}}],"dtype":"float32")")},
        Case{
            st(R"("components":[{"role":"a","encoding":["rot6d","quat_xyzw"],"post_rotate":)" +
               R_ID + "}]"),
            st_w(
                R"("components":[{"role":"a","encoding":["rot6d","quat_xyzw"],"post_rotate":{"encoding":"quat_xyzw","value":[0.0,0.0,0.0,1.0]}}],"dtype":"float32")")},
        Case{
            st(R"("components":[{"role":"a","encoding":{"base":"rot6d","to_base":"f"},"post_rotate":)" +
               R_ID + "}]"),
            err("input",
                "state part \"a\": post_rotate cannot combine with a custom encoding; fold the "
                "rotation "
                "into the repack")},
        Case{st(R"("components":["a"],"container":"tensor")"),
             err("input", "unknown variant `tensor`, expected `array` or `list`")},
        Case{st(R"("components":["a"],"container":"list")"),
             st_w(R"("components":["a"],"dtype":"float32","container":"list")")},
        Case{st(R"("components":["a"],"container":"array")"),
             st_w(R"("components":["a"],"dtype":"float32")")},
        Case{st(R"("components":["a"],"reshape":[-1,-1])"),
             err("input", "reshape allows at most one -1 (infer) dimension")},
        Case{st(R"("components":["a"],"pad_to":1.5)"),
             err("input", "must be a non-negative integer, got 1.5")},
        Case{
            st(R"("components":[5])"),
            err("input",
                "invalid type: integer `5`, expected a role name (string) or a state-part object")},
        Case{st(R"("components":[null])"),
             err("input",
                 "invalid type: null, expected a role name (string) or a state-part object")},
        Case{st(R"("components":[[]])"),
             err("input",
                 "invalid type: sequence, expected a role name (string) or a state-part object")},
        Case{
            st(R"("pad_to":-1,"components":[5])"),
            err("input",
                "invalid type: integer `5`, expected a role name (string) or a state-part object")},
        Case{st(R"("components":[{"scale":"x","dim":-1,"role":"a"}])"),
             err("input", "must be a non-negative integer, got -1")},
        Case{in(R"({"arm":{"type":"state","components":["a","b",{"role":"c","dim":-1}]}})"),
             err("input", "must be a non-negative integer, got -1")},
        Case{st(R"("components":["a"],"dtype":"float64")"),
             st_w(R"("components":["a"],"dtype":"float64")")},
        Case{st(R"("components":["a"],"dtype":"no-such")"),
             st_w(R"("components":["a"],"dtype":"no-such")")},
        Case{st(R"("components":["a"],"dtype":null)"),
             err("input", "invalid type: null, expected a string")},
        Case{st(R"("dtype":"f")"), err("input", "missing field `components`")},
        Case{st(R"("components":"a")"),
             err("input", "invalid type: string \"a\", expected a sequence")},
        // Every key of a part and of the record, in the writer's order.
        Case{
            st(R"("zz":1,"container":"list","reshape":[2,-1],"dtype":"float16","pad_to":9,"components":[{"q":1,"frame":"world","offset":0.5,"scale":2,"range":[-1,1],"optional":true,"fill":0.25,"index":1,"encoding":{"base":"euler_xyz","name":"mine","from_base":"m:f"},"role":"r"},{"role":"s","dim":2,"encoding":"axis_angle"}])"),
            st_w(
                R"("components":[{"role":"r","encoding":{"base":"euler_xyz","name":"mine","from_base":"m:f"},"index":1,"range":[-1.0,1.0],"optional":true,"fill":0.25,"scale":2.0,"offset":0.5,"frame":"world","q":1},{"role":"s","encoding":"axis_angle","dim":2}],"pad_to":9,"dtype":"float16","reshape":[2,-1],"container":"list","zz":1)")}),
    testing::case_name);

// ---------------------------------------------------------------- rotation literals in state parts

std::string pr(const std::string& lit) {
  // Puts a rotation literal into a part that has a role and a named rotation encoding. Both
  // matter: post_rotate is refused on a part without an encoding and on one with a custom encoding
  // object, and a constant part may not carry it, so without them the literal's own checks would
  // not be what the case shows.
  return st(R"("components":[{"role":"a","encoding":"quat_xyzw","post_rotate":)" + lit + "}]");
}
// Expected text for an accepted literal, given in object form with encoding first and its numbers
// as floats. A literal of null counts as absent, so that case cannot use this helper and writes
// the part without the key.
std::string pr_ok(const std::string& lit_w) {
  return st_w(R"("components":[{"role":"a","encoding":"quat_xyzw","post_rotate":)" + lit_w +
              R"(}],"dtype":"float32")");
}

// The number of values must fit the encoding: quat_xyzw needs 4. A quaternion's length is not
// checked, so [0,0,0,2] comes back unchanged. The two six-value forms must hold orthonormal
// columns within a small tolerance: a first entry of 1.00001 passes and 1.001 does not. The
// row-major case [0,1,1,0,0,0] passes because, taken as three rows of two, its columns are (0,1,0)
// and (1,0,0); cut into two halves, the second would be all zeros. An array of encoding and values
// is also taken, but is written back as an object.
INSTANTIATE_TEST_SUITE_P(
    RotationLiteral, ModelSpecDoc,
    ::testing::Values(
        Case{pr(R"({"encoding":"quat_xyzw","value":[0,0,1]})"),
             err("input", "post_rotate: encoding \"quat_xyzw\" needs 4 values, got 3")},
        Case{pr(R"({"encoding":"quat_xyzw","value":[0,0,0,2]})"),
             pr_ok(R"({"encoding":"quat_xyzw","value":[0.0,0.0,0.0,2.0]})")},
        Case{pr(R"({"encoding":"quat_xyzw","value":[0,0,0,0]})"),
             pr_ok(R"({"encoding":"quat_xyzw","value":[0.0,0.0,0.0,0.0]})")},
        Case{pr(R"({"encoding":"rot6d","value":[1,0,0,0,1,0]})"),
             pr_ok(R"({"encoding":"rot6d","value":[1.0,0.0,0.0,0.0,1.0,0.0]})")},
        Case{pr(R"({"encoding":"rot6d","value":[2,0,0,0,1,0]})"),
             err("input",
                 "post_rotate: \"rot6d\" value [2.0, 0.0, 0.0, 0.0, 1.0, 0.0] is not a rotation "
                 "(its "
                 "columns are not orthonormal)")},
        Case{pr(R"({"encoding":"rot6d","value":[1.00001,0,0,0,1,0]})"),
             pr_ok(R"({"encoding":"rot6d","value":[1.00001,0.0,0.0,0.0,1.0,0.0]})")},
        Case{pr(R"({"encoding":"rot6d","value":[1.001,0,0,0,1,0]})"),
             err("input",
                 "post_rotate: \"rot6d\" value [1.001, 0.0, 0.0, 0.0, 1.0, 0.0] is not a rotation "
                 "(its "
                 "columns are not orthonormal)")},
        Case{pr(R"({"encoding":"rot6d_rowmajor","value":[0,1,1,0,0,0]})"),
             pr_ok(R"({"encoding":"rot6d_rowmajor","value":[0.0,1.0,1.0,0.0,0.0,0.0]})")},
        Case{pr(R"({"encoding":"rot6d","value":[1,0,0,0,1e-5,0]})"),
             err("input",
                 "post_rotate: \"rot6d\" value [1.0, 0.0, 0.0, 0.0, 1e-5, 0.0] is not a rotation "
                 "(its "
                 "columns are not orthonormal)")},
        Case{pr(R"({"encoding":"axis_angle","value":[0,0,0]})"),
             pr_ok(R"({"encoding":"axis_angle","value":[0.0,0.0,0.0]})")},
        Case{pr(R"({"encoding":"euler_xyz","value":[10,-20,3.5]})"),
             pr_ok(R"({"encoding":"euler_xyz","value":[10.0,-20.0,3.5]})")},
        Case{pr(R"(["euler_xyz",[0,0,0]])"),
             pr_ok(R"({"encoding":"euler_xyz","value":[0.0,0.0,0.0]})")},
        Case{pr(R"(["euler_xyz"])"),
             err("input", "invalid length 1, expected struct RotationLiteralWire with 2 elements")},
        Case{pr(R"([])"),
             err("input", "invalid length 0, expected struct RotationLiteralWire with 2 elements")},
        Case{pr(R"(["euler_xyz",[0,0,0],1])"),
             err("input", "invalid length 3, expected 2 elements in sequence")},
        Case{pr(R"({"encoding":"euler_xyz","value":[0,0,0],"frame":"x"})"),
             err("input", "unknown field `frame`, expected `encoding` or `value`")},
        Case{pr(R"({"encoding":"euler_xyz"})"), err("input", "missing field `value`")},
        Case{pr(R"({"value":[0,0,0]})"), err("input", "missing field `encoding`")},
        Case{pr(R"({"encoding":"Euler","value":[0,0,0]})"),
             err("input",
                 "unknown variant `Euler`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, "
                 "`rot6d`, "
                 "`rot6d_rowmajor`, `euler_xyz`")},
        Case{pr(R"({"encoding":"euler_xyz","value":[0,"a",0]})"),
             err("input", "invalid type: string \"a\", expected f64")},
        Case{pr(R"(5)"),
             err("input", "invalid type: integer `5`, expected struct RotationLiteralWire")},
        Case{pr(R"(null)"),
             st_w(R"("components":[{"role":"a","encoding":"quat_xyzw"}],"dtype":"float32")")}),
    testing::case_name);

// ---------------------------------------------------------------- encodings in state parts

std::string enc(const std::string& e) {
  // Takes the encoding as raw JSON, so a plain name needs its own quotes inside the argument. The
  // part has just a role besides, which leaves the encoding as the one thing that a case varies.
  return st(R"("components":[{"role":"a","encoding":)" + e + "}]");
}
// Holds for encodings that survive into the output. When the encoding is null the part has nothing
// but its role left and is written as the bare string "a", so that case goes through st_w
// directly.
std::string enc_w(const std::string& e) {
  return st_w(R"("components":[{"role":"a","encoding":)" + e + R"(}],"dtype":"float32")");
}

// A state part takes encoding names it does not know, such as my_quat or the upper-case QUAT_XYZW,
// and writes them back unchanged. A list keeps the first of repeated names, becomes a bare name
// when one is left, and may not be empty. A custom object needs base and at least one of from_base
// and to_base, and refuses unknown keys, even x- ones that other objects keep. Its default name,
// custom, is dropped on writing, but Custom with a capital stays. A null from_base means absent,
// whereas a null name is refused.
INSTANTIATE_TEST_SUITE_P(
    StateEncoding, ModelSpecDoc,
    ::testing::Values(
        Case{enc(R"("quat_xyzw")"), enc_w(R"("quat_xyzw")")},
        Case{enc(R"("QUAT_XYZW")"), enc_w(R"("QUAT_XYZW")")},
        Case{enc(R"(["rot6d","quat_wxyz","rot6d"])"), enc_w(R"(["rot6d","quat_wxyz"])")},
        Case{enc(R"(["rot6d"])"), enc_w(R"("rot6d")")},
        Case{enc(R"(["quat_wxyz","my_quat"])"), enc_w(R"(["quat_wxyz","my_quat"])")},
        Case{enc(R"([])"),
             err("input", "an encoding preference list must name at least one encoding")},
        Case{enc(R"([5])"), err("input", "invalid type: integer `5`, expected a string")},
        Case{enc(R"(true)"), err("input",
                                 "invalid type: boolean `true`, expected an encoding name, a list "
                                 "of encoding names, or a "
                                 "custom-encoding object")},
        Case{enc(R"(null)"), st_w(R"("components":["a"],"dtype":"float32")")},
        Case{enc(R"({"base":"quat_xyzw"})"), err("input",
                                                 "custom encoding \"custom\" needs at least one of "
                                                 "from_base (observation side) or to_base "
                                                 "(action side)")},
        Case{enc(R"({"base":"quat_xyzw","name":"a\"b"})"),
             err("input",
                 "custom encoding \"a\\\"b\" needs at least one of from_base (observation side) or "
                 "to_base "
                 "(action side)")},
        Case{enc(R"({"name":"m","from_base":"f"})"), err("input", "missing field `base`")},
        Case{enc(R"({"base":"rot6d","from_base":"f","extra":1})"),
             err("input",
                 "unknown field `extra`, expected one of `base`, `name`, `from_base`, `to_base`")},
        Case{enc(R"({"base":"rot6d","from_base":"f","x-note":1})"),
             err("input",
                 "unknown field `x-note`, expected one of `base`, `name`, `from_base`, `to_base`")},
        Case{enc(R"({"base":"rot6d","from_base":"f","name":"custom"})"),
             enc_w(R"({"base":"rot6d","from_base":"f"})")},
        Case{enc(R"({"to_base":"t","base":"rot6d","from_base":"f","name":"Custom"})"),
             enc_w(R"({"base":"rot6d","name":"Custom","from_base":"f","to_base":"t"})")},
        Case{enc(R"({"base":"rot6d","from_base":null,"to_base":"t"})"),
             enc_w(R"({"base":"rot6d","to_base":"t"})")},
        Case{enc(R"({"base":"rot6d","to_base":"t","name":null})"),
             err("input", "invalid type: null, expected a string")}),
    testing::case_name);

// ---------------------------------------------------------------- action

std::string act(const std::string& comps) { return out(R"({"components":[)" + comps + "]}"); }
// Expected text for a list of actuators, with no action clip. In each actuator the writer prints
// dim, encoding, range and binary even when they are null or false, leaves out a role that is not
// set, and prints the other keys just when they carry something. A fill of zero counts as nothing,
// but a scale of 1.0 or a threshold of 0.0 is kept.
std::string act_w(const std::string& comps) {
  // The argument is a comma-separated run of complete actuators. An empty argument gives the empty
  // action, so act_w("") also serves the cases where the output as a whole is given.
  return out_w(R"({"components":[)" + comps + R"(],"clip":null})");
}

// Unlike under input, errors here follow document order and name the exact field:
// {"binary":"yes","dim":-1} as the second actuator is reported at output.components[1].binary.
// Rules that tie fields or actuators together, such as fill against role or a role used twice, are
// reported at output. A bad fill on the first of two equal roles comes ahead of the repeat.
// Actuators without a role may repeat. Unknown encoding names and lists are refused, though a
// state part takes them. As an array, the output may stop after its components, but may not be
// empty.
INSTANTIATE_TEST_SUITE_P(
    Action, ModelSpecDoc,
    ::testing::Values(
        Case{act(""), act_w("")},
        Case{act(R"({"dim":3})"),
             act_w(R"({"dim":3,"encoding":null,"range":null,"binary":false})")},
        Case{
            act(R"({"role":"gripper","dim":1,"binary":true,"threshold":0.5})"),
            act_w(
                R"({"role":"gripper","dim":1,"encoding":null,"range":null,"binary":true,"threshold":0.5})")},
        Case{
            act(R"({"role":"gripper","dim":1,"threshold":0.5})"),
            act_w(
                R"({"role":"gripper","dim":1,"encoding":null,"range":null,"binary":false,"threshold":0.5})")},
        Case{act(R"({"role":"gripper","dim":1,"fill":0.5})"),
             err("output",
                 "actuator \"gripper\": fill applies only to a role-less (opaque) or optional "
                 "actuator; a "
                 "roled, non-optional actuator takes its values from the model")},
        Case{
            act(R"({"role":"gripper","dim":1,"fill":0.5,"optional":true})"),
            act_w(
                R"({"role":"gripper","dim":1,"encoding":null,"range":null,"binary":false,"fill":0.5,"optional":true})")},
        Case{act(R"({"role":"gripper","dim":1,"fill":-0.0})"),
             act_w(R"({"role":"gripper","dim":1,"encoding":null,"range":null,"binary":false})")},
        Case{act(R"({"dim":2,"fill":1.5})"),
             act_w(R"({"dim":2,"encoding":null,"range":null,"binary":false,"fill":1.5})")},
        Case{act(R"({"dim":2,"binary":true})"),
             err("output",
                 "a role-less (opaque) actuator carries only dim and fill; drop "
                 "encoding/range/scale/invert/threshold/binary/clip/optional/frame/reference (an "
                 "opaque "
                 "actuator is already always filled)")},
        Case{act(R"({"dim":2,"optional":true})"),
             err("output",
                 "a role-less (opaque) actuator carries only dim and fill; drop "
                 "encoding/range/scale/invert/threshold/binary/clip/optional/frame/reference (an "
                 "opaque "
                 "actuator is already always filled)")},
        Case{act(R"({"dim":2,"x-note":"n"})"),
             act_w(R"({"dim":2,"encoding":null,"range":null,"binary":false,"x-note":"n"})")},
        Case{act(R"({"role":"gripper","dim":1},{"role":"gripper","dim":1})"),
             err("output", "an action layout declares role \"gripper\" more than once")},
        Case{
            act(R"({"dim":1},{"dim":1})"),
            act_w(
                R"({"dim":1,"encoding":null,"range":null,"binary":false},{"dim":1,"encoding":null,"range":null,"binary":false})")},
        Case{act(R"({"role":"a","dim":1,"fill":2},{"role":"a","dim":1})"),
             err("output",
                 "actuator \"a\": fill applies only to a role-less (opaque) or optional actuator; "
                 "a roled, "
                 "non-optional actuator takes its values from the model")},
        Case{act(R"({"role":"a"})"), err("output.components[0]", "missing field `dim`")},
        Case{act(R"({"dim":-1})"),
             err("output.components[0].dim", "must be a non-negative integer, got -1")},
        Case{act(R"({"dim":0})"),
             act_w(R"({"dim":0,"encoding":null,"range":null,"binary":false})")},
        Case{
            act(R"({"dim":1},{"binary":"yes","dim":-1})"),
            err("output.components[1].binary", "invalid type: string \"yes\", expected a boolean")},
        Case{act(R"({"dim":-1,"binary":"yes"})"),
             err("output.components[0].dim", "must be a non-negative integer, got -1")},
        Case{act(R"({"role":"a","dim":1,"role":"b"})"),
             err("output.components[0]", "duplicate field `role`")},
        Case{act(R"({"dim":1,"x-a":1,"x-a":2})"),
             act_w(R"({"dim":1,"encoding":null,"range":null,"binary":false,"x-a":2})")},
        Case{act(R"({"role":"a","dim":4,"encoding":["quat_xyzw"]})"),
             err("output.components[0].encoding",
                 "invalid type: sequence, expected enum RotationEncoding")},
        Case{act(R"({"role":"a","dim":4,"encoding":"custom_quat"})"),
             err("output.components[0].encoding",
                 "unknown variant `custom_quat`, expected one of `quat_xyzw`, "
                 "`quat_wxyz`, `axis_angle`, `rot6d`, `rot6d_rowmajor`, `euler_xyz`")},
        Case{
            act(R"({"role":"a","dim":4,"encoding":{"base":"quat_xyzw","to_base":"f"}})"),
            act_w(
                R"({"role":"a","dim":4,"encoding":{"base":"quat_xyzw","to_base":"f"},"range":null,"binary":false})")},
        Case{
            act(R"({"role":"a","dim":4,"encoding":{"base":"quat_xyzw","to_base":"f","base":"rot6d"}})"),
            err("output.components[0].encoding", "duplicate field `base`")},
        Case{act(R"({"role":"a","dim":4,"encoding":5})"),
             err("output.components[0].encoding",
                 "invalid type: integer `5`, expected an encoding name, a list of "
                 "encoding names, or a custom-encoding object")},
        Case{act(R"({"role":"a","dim":4,"encoding":null})"),
             act_w(R"({"role":"a","dim":4,"encoding":null,"range":null,"binary":false})")},
        Case{act(R"({"dim":1,"fill":null})"),
             err("output.components[0].fill", "invalid type: null, expected f64")},
        Case{act(R"({"role":"a","dim":1,"binary":1})"),
             err("output.components[0].binary", "invalid type: integer `1`, expected a boolean")},
        Case{act(R"({"role":null,"dim":1})"),
             act_w(R"({"dim":1,"encoding":null,"range":null,"binary":false})")},
        Case{
            act(R"({"role":"a","dim":1,"range":[1]})"),
            err("output.components[0].range", "range must be a pair of numbers [min, max], got 1")},
        Case{act(R"(5)"),
             err("output.components[0]", "invalid type: integer `5`, expected struct Actuator")},
        Case{out(R"({"components":[],"clip":[1,-1]})"),
             err("output.clip", "range [min, max] must have min <= max, got [1, -1]")},
        Case{out(R"({"components":[],"clip":null})"), act_w("")},
        Case{out(R"({"components":[],"clip":[-1,1]})"),
             out_w(R"({"components":[],"clip":[-1.0,1.0]})")},
        Case{out(R"({"components":[],"clips":[-1,1]})"),
             err("output.clips", "unknown field `clips`, expected `components` or `clip`")},
        Case{out(R"({"clip":null})"), err("output", "missing field `components`")},
        Case{out(R"({"components":[],"components":[]})"),
             err("output", "duplicate field `components`")},
        Case{out(R"({"components":{}})"),
             err("output.components", "invalid type: map, expected a sequence")},
        Case{
            out(R"([[{"dim":1}],[0,1]])"),
            out_w(
                R"({"components":[{"dim":1,"encoding":null,"range":null,"binary":false}],"clip":[0.0,1.0]})")},
        Case{
            out(R"([[{"dim":1}]])"),
            out_w(
                R"({"components":[{"dim":1,"encoding":null,"range":null,"binary":false}],"clip":null})")},
        Case{out(R"([])"),
             err("output", "invalid length 0, expected struct ActionWire with 2 elements")},
        Case{out(R"([[],null,1])"),
             err("output", "invalid length 3, expected 2 elements in sequence")},
        Case{out(R"("x")"),
             err("output", "invalid type: string \"x\", expected struct ActionWire")},
        Case{act(R"({"dim":1,"x-a":1,"colour":2})"),
             act_w(R"({"dim":1,"encoding":null,"range":null,"binary":false,"colour":2,"x-a":1})")},
        Case{
            act(R"({"reference":"current","frame":"world","optional":true,"fill":-2,"clip":true,"threshold":0,"invert":true,"scale":1,"binary":true,"range":[0,1],"encoding":"euler_xyz","dim":3,"role":"r"})"),
            act_w(
                R"({"role":"r","dim":3,"encoding":"euler_xyz","range":[0.0,1.0],"binary":true,"scale":1.0,"invert":true,"threshold":0.0,"clip":true,"fill":-2.0,"optional":true,"frame":"world","reference":"current"})")},
        // The model side may carry an action clip; resolution refuses it.
        Case{
            out(R"({"components":[{"role":"a","dim":1,"clip":true}],"clip":[-1,1]})"),
            out_w(
                R"({"components":[{"role":"a","dim":1,"encoding":null,"range":null,"binary":false,"clip":true}],"clip":[-1.0,1.0]})")}),
    testing::case_name);

// Covers in one document what the suites check piece by piece, with an image, a state, a text leaf
// and two actuators. A change to the writer's key order, defaults or number format shows up here
// as a difference in the text, even if the changed document still reads back the same.
TEST(ModelSpecCanonical, FixedDocumentIsByteExact) {
  // Written on purpose out of canonical order: output comes ahead of input, wrist ahead of state
  // and task, and there are line breaks and spaces. None of that may reach the result.
  const std::string doc = R"({
    "output": {"components": [{"role": "action/delta_eef_pos", "dim": 3, "range": [-1, 1]},
                              {"role": "action/gripper", "dim": 1, "binary": true}]},
    "input": {
      "wrist": {"type": "image", "role": "image/wrist", "height": 224, "width": 224, "normalize": [-1, 1]},
      "state": {"type": "state", "components": ["proprio/joint_pos", {"role": "proprio/eef_rot", "encoding": "rot6d"}]},
      "task": {"type": "text", "role": "text/instruction"}
    }
  })";
  // The input's names come out sorted as state, task, wrist, while the keys inside a leaf follow
  // the writer's fixed order. The ranges [-1, 1] become [-1.0,1.0], but height and width stay the
  // integers 224. The first state component was a bare string and stays one; the second keeps its
  // object form because it has an encoding. The actuators keep their order, which must not be
  // sorted, since it is the order of the components list.
  EXPECT_EQ(
      model_outcome(doc),
      R"({"input":{"state":{"type":"state","components":["proprio/joint_pos",{"role":"proprio/eef_rot","encoding":"rot6d"}],"dtype":"float32"},"task":{"type":"text","role":"text/instruction","container":"str","fill":null},"wrist":{"type":"image","role":"image/wrist","height":224,"width":224,"layout":"hwc","dtype":"uint8","normalize":[-1.0,1.0],"lead_dims":0,"upside_down":false,"resample":"bilinear"}},"output":{"components":[{"role":"action/delta_eef_pos","dim":3,"encoding":null,"range":[-1.0,1.0],"binary":false},{"role":"action/gripper","dim":1,"encoding":null,"range":null,"binary":true}],"clip":null}})");
}

// Looks at the values in memory, because canonical text cannot show them: a stack of 1 or a crop
// mode of zoom is left out by the writer, so a wrong default and an unset key could look alike
// there.
TEST(ModelSpecRead, LeavesHoldTheirDefaults) {
  // The array holds one leaf of a known type and one of an unknown type, so a single read covers
  // both ways a leaf can be stored. They are found again below by their positions 0 and 1.
  auto spec = read_model_spec(in(R"([{"type":"image","role":"r"},{"type":"lidar","role":"x"}])"));
  // A fatal check, because the lines after it use the result's value. The error text is evaluated
  // only when the check fails, so asking for it here does not touch the error of a successful
  // read.
  ASSERT_TRUE(spec) << spec.error().message;
  // The tree node gives out a pointer to its array, which is dereferenced at once because the
  // input above is an array. The reference points into the result, so spec has to outlive it, as
  // do the two leaf references taken from it.
  const auto& t = *spec->input.tuple();
  // A leaf is a variant in two steps: first known or unknown, and then, for a known one, which
  // kind. If either step held another alternative, std::get would throw and the test would fail
  // there.
  const auto& image = std::get<Image>(std::get<ModelLeafKnown>(*t[0].leaf()));
  // From here to the stack pad, each expected value is what the reader fills in when the document
  // gives just type and role. Changing one of them changes the meaning of documents that leave the
  // key out. For stack, crop mode, channel order and stack pad it also changes which value the
  // writer may omit, so reader and writer have to move together.
  EXPECT_EQ(image.stack, 1u);
  EXPECT_EQ(image.dtype, "uint8");
  EXPECT_EQ(image.resample, "bilinear");
  EXPECT_EQ(image.crop_mode, "zoom");
  EXPECT_EQ(image.channel_order, "rgb");
  EXPECT_EQ(image.stack_pad, StackPad::First);
  // A type that the reader does not know is no error: the leaf is kept so that it can be written
  // back, with its type name held separately as the kind.
  const auto& unknown = std::get<UnknownLeaf>(*t[1].leaf());
  EXPECT_EQ(unknown.kind, "lidar");
  // The raw value keeps the whole object, the type key included, so writing it needs nothing from
  // the kind. The keys come out sorted, which puts role ahead of type although the document had
  // them the other way round.
  EXPECT_EQ(to_json_text(unknown.raw), R"({"role":"x","type":"lidar"})");
}

// Fills that JSON text cannot express reach the conversions only from code: they are refused in
// the checks' order (dim and index first, then the fill, before the role-based checks).
TEST(DocumentWireChecks, NonFiniteFillsAreRefused) {
  // Builds a part in code, bypassing the JSON reader, which has no text for NaN or infinity. An
  // empty brace pair as the role gives a constant part, and dim and index stay unset unless a row
  // passes them. The parameters are in the order role, fill, optional, dim, index.
  const auto part = [](std::optional<std::string> role, double fill, bool optional = false,
                       std::optional<Count> dim = {}, std::optional<Count> index = {}) {
    ConcatPart p;
    p.role = std::move(role);
    p.fill = fill;
    p.optional = optional;
    p.dim = dim;
    p.index = index;
    return p;
  };
  // Each row would also meet another rule if its fill were an ordinary nonzero number, or else be
  // valid. The part "a" with NaN is roled and not optional, so a finite fill would be refused as
  // not applying; the optional one would be accepted; and the constant part without dim would be
  // told that it needs one. The last row sets dim 1 and index 0 along with NaN and gets the dim
  // and index message, which shows that this check runs first. Its role also checks that a quote
  // is escaped within Some("...").
  const std::pair<ConcatPart, std::string> parts[] = {
      {part("a", NAN), R"(state part Some("a") fill must be finite)"},
      {part("a", INFINITY, true), R"(state part Some("a") fill must be finite)"},
      {part({}, -INFINITY, false, 2), "state part None fill must be finite"},
      {part({}, NAN), "state part None fill must be finite"},
      {part("q\"", NAN, false, 1, 0),
       R"(state part Some("q\"") sets both dim and index; index selects one element and dim truncates to the leading N -- set one, not both)"},
  };
  for (const auto& [p, message] : parts) {
    // Calls the conversion for a single part, so its error is the bare message: no path and no ERR
    // prefix, unlike the texts in the suites above. That is why it is compared with the row's
    // string directly.
    auto r = concat_part_from_wire(p);
    // Fatal, because the next line reads the error, which is there only if the conversion failed.
    // The streamed message tells which row went wrong.
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
  }

  // The counterpart for actuators. The dim is set to 1 and the remaining fields keep their
  // defaults, so role and fill are the two things a row can vary.
  const auto actuator = [](std::optional<std::string> role, double fill) {
    Actuator a;
    a.role = std::move(role);
    a.dim = 1;
    a.fill = fill;
    return a;
  };
  // The roled row shows the order of checks again: its actuator is not optional, so a finite
  // nonzero fill would be refused as not applying, but NaN is reported as not finite first. In the
  // last row the leading actuator has a fill of 0, which passes, so that the error has to come
  // from the second one.
  const std::pair<std::vector<Actuator>, std::string> actions[] = {
      {{actuator("gripper", NAN)}, R"(actuator Some("gripper") fill must be finite)"},
      {{actuator({}, INFINITY)}, "actuator None fill must be finite"},
      // An actuator's fill is checked before its role is looked up among the earlier ones.
      {{actuator("gripper", 0), actuator("gripper", NAN)},
       R"(actuator Some("gripper") fill must be finite)"},
  };
  for (const auto& [components, message] : actions) {
    // The actuators are checked as part of a whole action, because a repeated role can be seen
    // only with the earlier ones at hand. The second member, the clip, is left empty so that no
    // other check can produce the error.
    auto r = action_from_wire(ActionWire{components, std::nullopt});
    ASSERT_FALSE(r) << message;
    // The message names the actuator by its role, or as None, and not by its position in the list.
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace
}  // namespace tovrel::adapters::model_spec_test
