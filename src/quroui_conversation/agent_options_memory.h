// What the conversations' ACP agents last listed as their options, for the
// time no agent runs: a failed turn takes its agent away, and the user who
// was told to pick another model must still see the models and switch at
// once, before the next message starts a new agent. Also the model each
// agent ran before its latest switch of model, which is the one to go back
// to when the provider refuses the new one.
//
// In memory only: a restarted server lists options again once an agent
// runs.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async_mutex.h"
#include "quroui_api_types/acp_session.h"

namespace quroui::conversation {

class AgentOptionsMemory {
 public:
  using Options = std::vector<api_types::AcpConfigOptionDto>;

  // Keeps `options` as the conversation's while no agent runs.
  void keep(const std::string& id, Options options) {
    std::lock_guard lock(mutex_);
    kept_[id] = std::move(options);
  }
  // The options kept for the conversation; none once an agent listed its
  // own (forget).
  std::optional<Options> kept(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(id);
    if (found == kept_.end()) return std::nullopt;
    return found->second;
  }
  // The kept options as they would be with `value` chosen for
  // `option_id`, or none when nothing is kept or the option is not among
  // them; `offered` tells whether `value` is one of the option's values
  // (the options come back as they are when it is not). Nothing changes
  // until set_current.
  std::optional<Options> with_choice(const std::string& id, const std::string& option_id,
                                     const std::string& value, bool& offered) const {
    std::lock_guard lock(mutex_);
    offered = false;
    auto found = kept_.find(id);
    if (found == kept_.end()) return std::nullopt;
    Options options = found->second;
    auto option = std::find_if(options.begin(), options.end(),
                               [&](const auto& o) { return o.id == option_id; });
    if (option == options.end()) return std::nullopt;
    offered = std::any_of(option->options.begin(), option->options.end(),
                          [&](const auto& o) { return o.value == value; });
    if (offered) option->current_value = value;
    return options;
  }
  // Sets the current value of a kept option, once it is stored.
  void set_current(const std::string& id, const std::string& option_id, const std::string& value) {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(id);
    if (found == kept_.end()) return;
    for (auto& option : found->second) {
      if (option.id == option_id) option.current_value = value;
    }
  }
  // Held while a choice made with no agent running is stored: each reads
  // and writes the conversation's recorded selections whole, so two at
  // once would lose one.
  base::AsyncMutex& store_lock() { return store_lock_; }
  // Drops the kept options; the model before a switch stays.
  void forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    kept_.erase(id);
  }

  void note_model_before_switch(const std::string& id, std::string model) {
    std::lock_guard lock(mutex_);
    model_before_switch_[id] = std::move(model);
  }
  std::optional<std::string> model_before_switch(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = model_before_switch_.find(id);
    if (found == model_before_switch_.end()) return std::nullopt;
    return found->second;
  }

  // Everything about a conversation that is gone.
  void erase(const std::string& id) {
    std::lock_guard lock(mutex_);
    kept_.erase(id);
    model_before_switch_.erase(id);
  }

 private:
  mutable std::mutex mutex_;
  base::AsyncMutex store_lock_;
  std::map<std::string, Options> kept_;
  std::map<std::string, std::string> model_before_switch_;
};

}  // namespace quroui::conversation
