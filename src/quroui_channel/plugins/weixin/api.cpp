#include "quroui_channel/plugins/weixin/api.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "quroui_channel/plugins/json_batch.h"
#include "quroui_common/base64.h"
#include "quroui_common/id.h"

namespace quroui::channel::weixin {
namespace {

ChannelError wx_platform_error(std::string text) {
  return ChannelError::make(ChannelError::Kind::PlatformApi, std::move(text));
}

std::string_view wx_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// A query value with every byte outside the unreserved set as %XX.
std::string wx_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// The answer body of one exchange when the status is 2xx.
base::Task<ChannelResult<std::string>> wx_exchange(const base::http::Client& client,
                                                   base::http::ClientRequest request,
                                                   std::string path) {
  auto response = co_await client.send(std::move(request));
  // Failures that a later try may not meet (nothing came back, a 5xx, a
  // cut answer) are marked transient.
  auto transient = [](ChannelError error) {
    error.set_transient();
    return error;
  };
  if (!response) {
    co_return std::unexpected(transient(
        wx_platform_error(fmt::format("{} request failed: {}", path, response.error().message))));
  }
  std::string body;
  std::optional<std::string> read_failure;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      read_failure = chunk.error().message;
      break;
    }
    if (!*chunk) break;
    body += **chunk;
    if (body.size() > kWeixinMaxAnswerBytes) {
      read_failure = fmt::format("answer larger than {} bytes", kWeixinMaxAnswerBytes);
      break;
    }
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    // An unreadable error body shows as empty text.
    if (read_failure) body.clear();
    auto error = wx_platform_error(
        fmt::format("{} HTTP {}: {}", path, base::http::status_display(status), body));
    co_return std::unexpected(status >= 500 ? transient(std::move(error)) : std::move(error));
  }
  if (read_failure) {
    co_return std::unexpected(transient(
        wx_platform_error(fmt::format("{} request failed: {}", path, *read_failure))));
  }
  co_return body;
}

// Reads a QR-code payload in its bare form, else (asking again) inside the
// envelope; `has_key` tells a bare payload from an envelope read as one.
template <class T, class HasKey>
base::Task<ChannelResult<T>> wx_qr_call(const WeixinApi& api, std::string_view path,
                                        std::string query, HasKey has_key) {
  // A transport or status failure is the call's failure; only a body that
  // is not the bare payload asks again for the envelope.
  auto first = co_await api.get(path, query);
  if (!first) co_return std::unexpected(first.error());
  auto bare = base::read_json<T>(*first);
  if (bare && has_key(*bare)) co_return std::move(*bare);
  auto second = co_await api.get(path, std::move(query));
  if (!second) co_return std::unexpected(second.error());
  auto envelope = base::read_json<ILinkResponse<T>>(*second);
  if (!envelope) {
    co_return std::unexpected(
        wx_platform_error(fmt::format("{} parse failed: {}", path, envelope.error().message)));
  }
  if (!envelope->data) {
    // The path's last segment names the call.
    const auto call = path.substr(path.rfind('/') + 1);
    co_return std::unexpected(wx_platform_error(fmt::format("{} returned no data", call)));
  }
  co_return std::move(*envelope->data);
}

}  // namespace

const std::string& weixin_api_base_setting() {
  static const std::string base = [] {
    const char* env = std::getenv(kWeixinApiBaseEnv);
    std::string value = env != nullptr && *env != '\0' ? env : std::string(kWeixinDefaultApiBase);
    while (value.ends_with('/')) value.pop_back();
    return value;
  }();
  return base;
}

ChannelResult<UpdatesBatch> read_updates_answer(std::string_view body) {
  auto fail = [](std::string why) {
    return std::unexpected(
        wx_platform_error(fmt::format("{} parse failed: {}", kGetUpdatesPath, why)));
  };
  auto parsed = base::parse_json(body);
  if (!parsed) return fail(parsed.error().message);
  auto envelope = base::read_parsed<GetUpdatesResponse>(*parsed);
  if (!envelope) return fail(envelope.error().message);
  UpdatesBatch batch;
  batch.ret = envelope->ret;
  batch.errcode = envelope->errcode;
  batch.cursor = std::move(envelope->get_updates_buf);
  if (!envelope->msgs || envelope->msgs->is_null()) return batch;
  if (!envelope->msgs->is_array()) {
    return fail(base::invalid_type(*envelope->msgs, "a sequence"));
  }
  const auto& items = *envelope->msgs;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The answer was parsed once; a key repeated inside this message is
    // refused here, as reading the message alone would.
    const std::string where = fmt::format("/msgs/{}", i);
    const base::DuplicateKey* repeated = plugins::first_duplicate_within(*parsed, where);
    if (repeated != nullptr) {
      batch.skipped.emplace_back(i, fmt::format("duplicate field `{}`", repeated->key));
      continue;
    }
    auto message = base::read_value<WeixinRawMessage>(items[i]);
    if (message) {
      batch.messages.push_back(std::move(*message));
    } else {
      batch.skipped.emplace_back(i, std::move(message.error().message));
    }
  }
  return batch;
}

ExtractedContent extract_content(const std::vector<WeixinRawItem>& items) {
  ExtractedContent out;
  for (const auto& item : items) {
    if (!item.type) continue;
    std::optional<std::string_view> piece;
    switch (*item.type) {
      case 1:
        if (item.text_item && item.text_item->text) piece = wx_trim(*item.text_item->text);
        break;
      case 3:
        if (item.voice_item && item.voice_item->text) piece = wx_trim(*item.voice_item->text);
        if (piece && !piece->empty()) {
          out.from_voice = true;
        } else {
          out.has_media = true;
          out.not_passed.emplace_back("a voice note");
        }
        break;
      case 2:
        out.has_media = true;
        out.not_passed.emplace_back("a picture");
        break;
      case 4:
        out.has_media = true;
        out.not_passed.emplace_back("a file");
        break;
      case 5:
        out.has_media = true;
        out.not_passed.emplace_back("a video");
        break;
      default:
        break;
    }
    if (!piece || piece->empty()) continue;
    if (!out.text.empty()) out.text += "\n\n";
    out.text += *piece;
  }
  out.content_type = out.text.starts_with('/') ? api_types::MessageContentType::Command
                                               : api_types::MessageContentType::Text;
  return out;
}

std::string sender_display_name(std::string_view user_id) {
  constexpr std::size_t kNameBytes = 6;
  if (user_id.size() <= kNameBytes) return std::string(user_id);
  std::size_t start = user_id.size() - kNameBytes;
  while (start > 0 && (static_cast<unsigned char>(user_id[start]) & 0xC0) == 0x80) --start;
  return std::string(user_id.substr(start));
}

WeixinApi::WeixinApi(base::http::Client client, std::string base_url, std::string bot_token)
    : client_(std::move(client)), base_url_(std::move(base_url)), bot_token_(std::move(bot_token)) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
  std::array<std::uint8_t, 4> bytes{};
  // A failing random source leaves zero bytes: the header is an identifier
  // of this client, not a secret, so the client still works.
  (void)common::fill_os_random(bytes);
  uin_ = common::base64_encode(bytes);
}

base::Task<ChannelResult<std::string>> WeixinApi::post(std::string_view path, std::string json_body,
                                                       std::chrono::milliseconds timeout) const {
  base::http::ClientRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/{}", base_url_, path);
  request.headers = {{"Content-Type", "application/json"},
                     {"AuthorizationType", "ilink_bot_token"},
                     {"Authorization", "Bearer " + bot_token_},
                     {"X-WECHAT-UIN", uin_}};
  request.body = std::move(json_body);
  request.timeout = timeout;
  co_return co_await wx_exchange(client_, std::move(request), std::string(path));
}

base::Task<ChannelResult<std::string>> WeixinApi::get(std::string_view path,
                                                      std::string query) const {
  base::http::ClientRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/{}{}{}", base_url_, path, query.empty() ? "" : "?", query);
  request.headers = {{"iLink-App-ClientVersion", "1"}};
  co_return co_await wx_exchange(client_, std::move(request), std::string(path));
}

base::Task<ChannelResult<UpdatesBatch>> WeixinApi::get_updates(std::string cursor) const {
  GetUpdatesRequest body;
  body.get_updates_buf = std::move(cursor);
  auto answer = co_await post(kGetUpdatesPath, base::write_json(body), kWeixinPollTimeout);
  if (!answer) co_return std::unexpected(answer.error());
  co_return read_updates_answer(*answer);
}

base::Task<ChannelResult<QrCodeData>> WeixinApi::get_bot_qrcode() const {
  co_return co_await wx_qr_call<QrCodeData>(
      *this, kGetBotQrcodePath, "bot_type=3",
      [](const QrCodeData& d) { return d.qrcode.has_value(); });
}

base::Task<ChannelResult<QrCodeStatusData>> WeixinApi::get_qrcode_status(std::string ticket) const {
  std::string query = "qrcode=" + wx_query_value(ticket);
  co_return co_await wx_qr_call<QrCodeStatusData>(
      *this, kGetQrcodeStatusPath, std::move(query),
      [](const QrCodeStatusData& d) { return d.status.has_value(); });
}

}  // namespace quroui::channel::weixin
