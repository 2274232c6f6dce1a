#pragma once
// PyPredict: the predict function of a Python model. It calls the user's
// callables with the interpreter lock held, converts what the engine passes
// and what the callables return, and turns every Python failure into an
// Internal error carrying the exception's display.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrel/core/model/predict_fn.hpp"

#include "model/python_call.hpp"
#include "model/user_error.hpp"

namespace tovrel::python::model {

namespace sm = ::tovrel::service::model;
namespace ad = ::tovrel::adapters;

/// The callables and declarations of one model, as a PyModel hands them over.
struct PredictCallables {
  std::optional<std::uint32_t> native_chunk;
  HeldRef predict_fn;              ///< always called, whatever object it is
  HeldRef predict_chunk_fn;        ///< null: not given
  HeldRef predict_batch_fn;        ///< null: not given
  HeldRef predict_chunk_batch_fn;  ///< null: not given
  HeldRef on_episode_end;          ///< null: not given
  HeldRef on_close;                ///< null: not given
  bool allow_fusion = true;
  /// Where the callables' exceptions are kept (a local run); null: they are
  /// logged with their traceback (a served model).
  std::shared_ptr<UserExceptions> exceptions;
};

class PyPredict final : public sm::PredictFn {
 public:
  explicit PyPredict(PredictCallables callables) : c_(std::move(callables)) {}

  tl::expected<ad::Value, service::Error> predict(ad::Value input,
                                                  const sm::EpisodeInfo* episode) override;
  tl::expected<std::optional<ad::Value>, service::Error> predict_chunk(
      ad::Value input, std::uint32_t horizon, const sm::EpisodeInfo* episode) override;
  bool has_chunk() const override { return static_cast<bool>(c_.predict_chunk_fn); }
  tl::expected<std::vector<ad::Value>, service::Error> predict_batch(
      std::vector<ad::Value> inputs, std::span<const sm::EpisodeInfo> episodes) override;
  bool has_batch() const override { return static_cast<bool>(c_.predict_batch_fn); }
  tl::expected<std::vector<ad::Value>, service::Error> predict_chunk_batch(
      std::vector<ad::Value> inputs, std::uint32_t horizon,
      std::span<const sm::EpisodeInfo> episodes) override;
  bool has_chunk_batch() const override { return static_cast<bool>(c_.predict_chunk_batch_fn); }
  tl::expected<std::vector<spaces::SpaceValue>, service::Error> predict_spec_less(
      sm::ModelObservation observation) override;
  tl::expected<sm::PredictFrames, service::Error> predict_spec_less_chunked(
      sm::ModelObservation observation, std::uint32_t horizon) override;
  bool allow_fusion() const override {
    return c_.allow_fusion && (c_.predict_batch_fn || c_.predict_chunk_batch_fn);
  }
  std::optional<std::uint32_t> native_chunk() const override { return c_.native_chunk; }
  tl::expected<void, service::Error> on_episode_end(const std::string& episode_id) override;
  tl::expected<void, service::Error> on_close() override;

 private:
  PredictCallables c_;
};

/// The episode context a callable receives: {"episode_id": str ("" without
/// an episode), "episode_seed": int or None} (lock held).
py::dict episode_context_dict(const sm::EpisodeInfo* episode);

/// The length of a returned chunk's leading axis: `shape[0]`, else the first
/// value's of a dict, else a list's or tuple's length; none otherwise
/// (failures on the way are swallowed; nested dicts are followed to the
/// interpreter's recursion limit). Given the action space, a list or tuple in
/// the place of a Tuple space is that space's batched form, one item per
/// sub-space: its first item's length is the chunk's. Lock held.
std::optional<std::size_t> leading_axis_len(py::handle value,
                                            const spaces::SpaceSpec* space = nullptr);

}  // namespace tovrel::python::model
