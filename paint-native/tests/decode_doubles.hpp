#pragma once

// A decoder that answers when the test says so: every start is recorded, and its result is
// handed over by finish(). A job the application lets go of counts as stopped.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/decode_client.hpp"

namespace zorvel::testing {

class ScriptedDecodeService final : public DecodeService {
 public:
  struct Slot {
    DecodeInput input;
    std::optional<DecodeResult> result;
    std::optional<float> progress;
    bool stopped = false;  // the job was let go of
  };

  std::unique_ptr<DecodeJob> start(DecodeInput input, std::function<void()> when_done = {}) override {
    auto slot = std::make_shared<Slot>();
    slot->input = std::move(input);
    starts.push_back(slot);
    done.push_back(std::move(when_done));
    return std::make_unique<Job>(slot);
  }
  void keep_ready() override { ++ready_calls; }

  // Hands the result of the index-th start to its job, as the decoder would.
  void finish(std::size_t index, DecodeResult result) {
    starts.at(index)->result = std::move(result);
    if (done.at(index)) done.at(index)();
  }

  std::vector<std::shared_ptr<Slot>> starts;
  std::vector<std::function<void()>> done;
  int ready_calls = 0;

 private:
  class Job final : public DecodeJob {
   public:
    explicit Job(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    ~Job() override { slot_->stopped = true; }
    std::optional<DecodeResult> take_result() override { return std::exchange(slot_->result, std::nullopt); }
    std::optional<float> progress() const override { return slot_->progress; }

   private:
    std::shared_ptr<Slot> slot_;
  };
};

}  // namespace zorvel::testing
