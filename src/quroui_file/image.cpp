// Images as data URLs: files from the sandbox, and remote images from the
// allowed hosts, where every failure answers a placeholder picture.
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/http_client.h"
#include "base/logging.h"
#include "quroui_common/base64.h"
#include "quroui_common/os_error.h"
#include "quroui_file/mime.h"
#include "quroui_file/readable.h"
#include "quroui_file/service.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {
namespace image_impl {

constexpr std::string_view kLogTarget = "quroui_file::service";

// A 200 by 200 light grey square saying "Image Unavailable".
constexpr std::string_view kPlaceholderSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 200 200">)"
    R"(<rect fill="#f0f0f0" width="200" height="200"/>)"
    R"(<text x="100" y="96" text-anchor="middle" fill="#999" font-family="sans-serif" )"
    R"(font-size="14">Image Unavailable</text></svg>)";

void warn(const std::string& text) { base::log::warn(kLogTarget, text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What a browser's address parser drops before reading a URL: surrounding
// C0 controls and spaces, and tabs and line breaks anywhere.
std::string url_input(std::string_view raw) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && edge(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && edge(raw.back())) raw.remove_suffix(1);
  std::string out;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme and host tests that the first URL and every redirect target
// pass; the reason when one fails. Lower-cases the scheme and host of `url`.
std::optional<std::string> refuse(boost::urls::url& url, const std::vector<std::string>& hosts) {
  url.set_scheme(ascii_lower(url.scheme()));
  if (url.scheme() != "http" && url.scheme() != "https") {
    return fmt::format("unsupported protocol '{}', only HTTP/HTTPS allowed",
                       std::string(url.scheme()));
  }
  std::string host;
  if (url.has_authority()) {
    host = ascii_lower(url.host());
    if (url.host_type() == boost::urls::host_type::name) url.set_host(host);
  }
  if (host.empty()) return std::string("host 'unknown' is not in the allowed image host list");
  if (std::ranges::find(hosts, host) == hosts.end()) {
    return fmt::format("host '{}' is not in the allowed image host list", host);
  }
  return std::nullopt;
}

std::expected<boost::urls::url, std::string> checked_url(std::string_view raw,
                                                         const std::vector<std::string>& hosts) {
  const std::string input = url_input(raw);
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) {
    return std::unexpected(
        fmt::format("invalid URL '{}': {}", std::string(raw), parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  if (auto reason = refuse(url, hosts)) return std::unexpected(std::move(*reason));
  return url;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  return fmt::format("data:{};base64,{}", mime, common::base64_encode(view));
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Visible ASCII and tabs only: anything else is no usable Content-Type.
bool header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string_view trim_blank(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The declared type without its parameters, else the guess from the URL
// path's extension.
std::string response_mime(const base::http::Response& response, const boost::urls::url& url) {
  if (auto type = response.header("Content-Type"); type && header_text(*type)) {
    const std::string_view value = *type;
    return std::string(trim_blank(value.substr(0, value.find(';'))));
  }
  const auto encoded = url.encoded_path();
  const std::string path(encoded.data(), encoded.size());
  return std::string(mime_for_path(fs::path(path.substr(path.rfind('/') + 1))));
}

base::http::ClientOptions fetch_client_options() {
  base::http::ClientOptions options;
  // Redirects are taken here, one by one, so that each target is judged.
  options.follow_redirects = false;
  options.max_redirects = 0;
  return options;
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

// The image as a data URL, or the warning that says why not.
base::Task<std::expected<std::string, std::string>> fetch(base::http::Client client,
                                                          boost::urls::url url, std::string sent,
                                                          RemoteImageOptions limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  boost::urls::url current = url;
  base::http::Response response;
  for (unsigned hops = 0;; ++hops) {
    base::http::ClientRequest request;
    request.url = std::string(current.buffer());
    // Zero or less fails at once with a timeout: the one limit covers every
    // hop and the body.
    request.timeout = std::max(left_until(deadline), std::chrono::milliseconds(0));
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
      co_return std::unexpected(
          fmt::format("remote image fetch failed for '{}': {}", sent, answer.error().message));
    }
    const std::optional<std::string> location = answer->header("Location");
    if (!is_redirect(answer->status()) || !location) {
      response = std::move(*answer);
      break;
    }
    if (hops == limits.max_redirects) {
      co_return std::unexpected(
          fmt::format("remote image fetch failed for '{}': too many redirects (more than {})", sent,
                      limits.max_redirects));
    }
    auto reference = boost::urls::parse_uri_reference(*location);
    boost::urls::url next;
    if (!reference || !boost::urls::resolve(current, *reference, next)) {
      co_return std::unexpected(fmt::format(
          "remote image fetch failed for '{}': invalid redirect location '{}'", sent, *location));
    }
    if (auto reason = refuse(next, limits.allowed_hosts)) {
      co_return std::unexpected(
          fmt::format("remote image fetch failed for '{}': redirect to '{}' refused: {}", sent,
                      std::string(next.buffer()), *reason));
    }
    current = std::move(next);
  }
  if (response.status() < 200 || response.status() > 299) {
    co_return std::unexpected(fmt::format("remote image fetch returned status {} for '{}'",
                                          base::http::status_display(response.status()), sent));
  }
  if (auto declared = response.content_length(); declared && *declared > limits.max_bytes) {
    co_return std::unexpected(
        fmt::format("remote image too large ({} bytes) for '{}'", *declared, sent));
  }
  const std::string mime = response_mime(response, url);
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      co_return std::unexpected(fmt::format("failed to read remote image body for '{}': {}", sent,
                                            chunk.error().message));
    }
    if (!*chunk) break;
    body += **chunk;
    // Counted while it arrives: a body without a declared length stops
    // being read once it is too large.
    if (body.size() > limits.max_bytes) {
      co_return std::unexpected(
          fmt::format("remote image body too large ({} bytes) for '{}'", body.size(), sent));
    }
  }
  co_return data_url(mime, body);
}

std::optional<std::chrono::milliseconds> positive_ms(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace image_impl
}  // namespace

std::string placeholder_svg_data_url() {
  return image_impl::data_url("image/svg+xml", image_impl::kPlaceholderSvg);
}

RemoteImageOptions RemoteImageOptions::from_env() {
  RemoteImageOptions options;
  if (const char* hosts = std::getenv("QUROUI_ALLOWED_IMAGE_HOSTS"); hosts != nullptr) {
    options.allowed_hosts.clear();
    std::string_view rest(hosts);
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view entry = image_impl::trim_blank(rest.substr(0, comma));
      if (!entry.empty()) options.allowed_hosts.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto limit = image_impl::positive_ms(std::getenv("QUROUI_REMOTE_IMAGE_TIMEOUT_MS"))) {
    options.time_limit = *limit;
  }
  return options;
}

base::Task<FileResult<std::string>> FileService::get_image_base64(
    std::string path, std::optional<std::string> workspace) {
  if (has_traversal(path)) co_return std::unexpected(traversal_error(path));
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  RequestSandbox sandbox = co_await request_sandbox(options_, std::move(workspace));
  auto resolved = validate_path(path, sandbox.roots);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  fs::path target = std::move(*resolved);
  // Named: GCC 12 destroys an owning temporary inside co_await twice.
  auto job = [roots = std::move(sandbox.roots),
              target = std::move(target)]() -> FileResult<std::string> {
    const std::string text = path_text(target);
    // A directory is named as reading one would fail.
    auto unreadable = [&](const ReadFailure& failure) {
      if (auto refused = refusal(target, failure)) return std::move(*refused);
      const std::error_code error = failure.kind == ReadFailure::Kind::Directory
                                        ? std::make_error_code(std::errc::is_a_directory)
                                        : failure.error;
      return FileError::NotFound(
          fmt::format("cannot read image '{}': {}", text, common::os_error_text(error)));
    };
    auto file = open_readable(roots, target);
    if (!file) return std::unexpected(unreadable(file.error()));
    auto bytes = read_whole(*file);
    if (!bytes) return std::unexpected(unreadable(bytes.error()));
    // Typed by the resolved name, so a link is typed by its target.
    return image_impl::data_url(mime_for_path(target), *bytes);
  };
  co_return co_await run_file_job<std::string>("image base64", std::move(job));
}

base::Task<std::string> FileService::fetch_remote_image(std::string url) {
  auto checked = image_impl::checked_url(url, options_.images.allowed_hosts);
  if (!checked) {
    image_impl::warn("remote image rejected: " + checked.error());
    co_return placeholder_svg_data_url();
  }
  auto client = base::http::Client::create(image_impl::fetch_client_options());
  if (!client) {
    image_impl::warn("failed to build HTTP client: " + client.error());
    co_return placeholder_svg_data_url();
  }
  auto image =
      co_await image_impl::fetch(std::move(*client), std::move(*checked), url, options_.images);
  if (!image) {
    image_impl::warn(image.error());
    co_return placeholder_svg_data_url();
  }
  co_return std::move(*image);
}

}  // namespace quroui::file
