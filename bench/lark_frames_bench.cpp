// The Lark long connection's work per data frame (decode, build the ack,
// encode it) and the reassembly of payloads sent in three parts, against
// protoc-generated libprotobuf classes doing the same with the same bytes
// (the baseline, in the same run). Counters: items per second (data frames,
// or whole payloads of three frames) and bytes allocated per item.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "lark_frame.pb.h"
#include "quroui_channel/plugins/lark/frames.h"
#include "ratio_reporter.h"

namespace {

std::atomic<std::uint64_t> g_lark_bench_allocated{0};

}  // namespace

void* operator new(std::size_t size) {
  g_lark_bench_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quroui::channel::lark;

// An event as the platform sends it: five headers, a 1 KiB JSON payload.
PbFrame lark_bench_frame(const std::string& message_id, const std::string& sum,
                         const std::string& seq, std::size_t payload_bytes) {
  PbFrame f;
  f.seq_id = 123456;
  f.log_id = 987654321;
  f.service = 42;
  f.method = kLarkDataFrame;
  f.headers = {{"type", "event"},
               {"message_id", message_id},
               {"trace_id", "4f1c2e6b9a0d4c7e"},
               {"sum", sum},
               {"seq", seq}};
  f.payload =
      R"({"schema":"2.0","header":{"event_id":"e","event_type":"im.message.receive_v1"},"event":")";
  f.payload.resize(payload_bytes, 'x');
  f.log_id_new = "02172bd8b2a9f0a6";
  return f;
}

const std::string& lark_bench_bytes() {
  static const std::string bytes = encode_frame(lark_bench_frame("m1", "1", "0", 1024));
  return bytes;
}

void lark_bench_counters(benchmark::State& state, std::uint64_t allocated, std::int64_t items) {
  state.SetItemsProcessed(items);
  state.counters["bytes_allocated_per_item"] =
      static_cast<double>(allocated) / static_cast<double>(items == 0 ? 1 : items);
}

void BM_LarkDataFrame(benchmark::State& state) {
  const std::string& bytes = lark_bench_bytes();
  const auto before = g_lark_bench_allocated.load();
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto frame = decode_frame(bytes);
    std::string ack = encode_frame(build_ack_frame(*frame));
    benchmark::DoNotOptimize(ack);
    ++frames;
  }
  lark_bench_counters(state, g_lark_bench_allocated.load() - before, frames);
}
BENCHMARK(BM_LarkDataFrame);

void protobuf_ack(const larkbench::PbFrame& in, larkbench::PbFrame& ack) {
  ack.Clear();
  ack.set_seq_id(in.seq_id());
  ack.set_log_id(in.log_id());
  ack.set_service(in.service());
  ack.set_method(1);
  ack.set_log_id_new(in.log_id_new());
  for (const auto& h : in.headers()) {
    if (h.key() == "type" || h.key() == "trace_id" || h.key() == "message_id") {
      *ack.add_headers() = h;
    }
  }
  auto* rt = ack.add_headers();
  rt->set_key("biz_rt");
  rt->set_value("0");
  ack.set_payload(R"({"code":200})");
}

void BM_ProtobufDataFrame(benchmark::State& state) {
  const std::string& bytes = lark_bench_bytes();
  const auto before = g_lark_bench_allocated.load();
  std::int64_t frames = 0;
  for (auto _ : state) {
    larkbench::PbFrame in;
    in.ParseFromString(bytes);
    larkbench::PbFrame ack;
    protobuf_ack(in, ack);
    std::string out = ack.SerializeAsString();
    benchmark::DoNotOptimize(out);
    ++frames;
  }
  lark_bench_counters(state, g_lark_bench_allocated.load() - before, frames);
}
BENCHMARK(BM_ProtobufDataFrame);

constexpr int kLarkBenchPayloads = 1000;

// 1,000 payloads, each in three parts sent 2, 0, 1.
const std::vector<std::string>& lark_bench_parts() {
  static const std::vector<std::string> parts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kLarkBenchPayloads; ++i) {
      const std::string id = "msg_" + std::to_string(i);
      for (const char* seq : {"2", "0", "1"})
        out.push_back(encode_frame(lark_bench_frame(id, "3", seq, 400)));
    }
    return out;
  }();
  return parts;
}

void BM_LarkReassembly(benchmark::State& state) {
  const auto& parts = lark_bench_parts();
  const auto before = g_lark_bench_allocated.load();
  std::int64_t payloads = 0;
  for (auto _ : state) {
    FragmentCache cache;
    for (const auto& bytes : parts) {
      auto frame = decode_frame(bytes);
      const std::string id(frame_header(*frame, "message_id").value_or(""));
      auto joined = cache.push(id, fragment_number(frame_header(*frame, "sum"), 1),
                               fragment_number(frame_header(*frame, "seq"), 0), frame->payload);
      if (joined) ++payloads;
      benchmark::DoNotOptimize(joined);
    }
  }
  lark_bench_counters(state, g_lark_bench_allocated.load() - before, payloads);
}
BENCHMARK(BM_LarkReassembly);

// The same with protobuf's classes and the plainest join: a map of slot
// vectors.
void BM_ProtobufReassembly(benchmark::State& state) {
  const auto& parts = lark_bench_parts();
  const auto before = g_lark_bench_allocated.load();
  std::int64_t payloads = 0;
  for (auto _ : state) {
    std::unordered_map<std::string, std::vector<std::string>> slots;
    std::unordered_map<std::string, int> filled;
    for (const auto& bytes : parts) {
      larkbench::PbFrame frame;
      frame.ParseFromString(bytes);
      std::string id;
      std::size_t sum = 1, seq = 0;
      for (const auto& h : frame.headers()) {
        if (h.key() == "message_id") id = h.value();
        if (h.key() == "sum") sum = std::stoul(h.value());
        if (h.key() == "seq") seq = std::stoul(h.value());
      }
      auto& entry = slots[id];
      if (entry.empty()) entry.resize(sum);
      entry[seq] = frame.payload();
      if (++filled[id] == static_cast<int>(sum)) {
        std::string joined;
        for (const auto& part : entry) joined += part;
        benchmark::DoNotOptimize(joined);
        slots.erase(id);
        filled.erase(id);
        ++payloads;
      }
    }
  }
  lark_bench_counters(state, g_lark_bench_allocated.load() - before, payloads);
}
BENCHMARK(BM_ProtobufReassembly);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, [](const bench::RatioReporter& r) {
    for (const char* counter : {"items_per_second", "bytes_allocated_per_item"}) {
      r.print_ratio("BM_LarkDataFrame", "BM_ProtobufDataFrame", counter, counter);
      r.print_ratio("BM_LarkReassembly", "BM_ProtobufReassembly", counter, counter);
    }
  });
}
