#include "base/json_extent.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_sax.h"

namespace base {
namespace {

// SAX handler: follows `path` through the open containers and adds up the
// compact text of whatever lies at its end.
class ExtentCounter : public JsonSaxTypes {
 public:
  ExtentCounter(std::span<const JsonStep> path, std::size_t limit) : path_(path), limit_(limit) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
  bool string(string_t& v) {
    if (!element_starts()) return false;
    if (counting_depth_ == 0) return true;
    scratch_.clear();
    append_json_string(scratch_, v);
    return scalar_done(scratch_.size());
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& top = frames_.back();
    top.key_matches = top.on_path && k == path_[frames_.size() - 1].key;
    if (counting_depth_ == 0) return true;
    // The separator before the member, its name and the colon.
    scratch_.clear();
    append_json_string(scratch_, k);
    return add((top.elements > 0 ? 1 : 0) + scratch_.size() + 1);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::size_t total() const { return total_; }

 private:
  struct Frame {
    bool array = false;
    // This container is the value at the first frames-index steps of the path.
    bool on_path = false;
    // The member whose value comes next is named by this frame's step.
    bool key_matches = false;
    std::size_t elements = 0;
  };

  // Before any value: whether it is (or starts) the counted value, and the
  // separator it needs when it lies inside one. False stops the parse.
  bool element_starts() {
    entering_target_ = false;
    entering_path_ = false;
    if (frames_.empty()) {
      entering_target_ = path_.empty();
      entering_path_ = true;
      if (entering_target_ && counting_depth_ == 0) counting_depth_ = 1;
      return true;
    }
    Frame& top = frames_.back();
    const std::size_t index = top.elements++;
    if (counting_depth_ > 0) {
      // Objects added their separator with the key.
      return !(top.array && index > 0) || add(1);
    }
    if (!top.on_path) return true;
    const JsonStep& step = path_[frames_.size() - 1];
    const bool matches = top.array ? index == step.index : top.key_matches;
    if (!matches) return true;
    entering_path_ = true;
    if (frames_.size() == path_.size()) {
      entering_target_ = true;
      counting_depth_ = 1;
    }
    return true;
  }

  // A value that is not a container, written as the writer writes it.
  bool scalar(const Json& value) {
    if (!element_starts()) return false;
    if (counting_depth_ == 0) return true;
    scratch_.clear();
    append_json_value(scratch_, value);
    return scalar_done(scratch_.size());
  }

  // A scalar of `bytes` is counted; one that was the whole counted value
  // ends the count.
  bool scalar_done(std::size_t bytes) {
    if (entering_target_) counting_depth_ = 0;
    return add(bytes);
  }

  bool open(bool array) {
    if (static_cast<int>(frames_.size()) >= kMaxJsonDepth) return false;
    if (!element_starts()) return false;
    const bool on_path = entering_path_ && !entering_target_ && counting_depth_ == 0 &&
                         frames_.size() < path_.size();
    if (counting_depth_ > 0 && !entering_target_) ++counting_depth_;
    frames_.push_back(Frame{array, on_path, false, 0});
    return counting_depth_ == 0 || add(1);
  }

  bool close() {
    frames_.pop_back();
    if (counting_depth_ == 0) return true;
    --counting_depth_;
    return add(1);
  }

  bool add(std::size_t bytes) {
    total_ += bytes;
    return total_ <= limit_;
  }

  std::span<const JsonStep> path_;
  std::size_t limit_;
  std::vector<Frame> frames_;
  // Open containers of the counted value, the value itself included; 0
  // while nothing is counted.
  std::size_t counting_depth_ = 0;
  bool entering_target_ = false;
  bool entering_path_ = false;
  std::size_t total_ = 0;
  std::string scratch_;
};

}  // namespace

std::size_t compact_size_at(std::string_view text, std::span<const JsonStep> path,
                            std::size_t limit) {
  ExtentCounter counter(path, limit);
  try {
    Json::sax_parse(text.begin(), text.end(), &counter, Json::input_format_t::json, true);
  } catch (const std::exception&) {
  }
  return counter.total();
}

}  // namespace base
