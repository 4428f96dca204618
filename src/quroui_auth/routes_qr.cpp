// QR-code login: the desktop host asks for a one-time token (local mode
// only), shows it as a QR code leading to /qr-login?token=…, and that page
// trades the token for a session of the web-UI administrator.
#include "quroui_api_types/response.h"
#include "quroui_auth/records.h"
#include "quroui_auth/routes.h"
#include "quroui_auth/routes_support.h"

namespace quroui::auth {

namespace {

using base::http::Request;
using common::ApiError;

constexpr std::string_view kQrLoginPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QR Login - QuroUI</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #f2f3f5; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto,
         Helvetica, Arial, sans-serif; }
  .card { background: #fff; border-radius: 12px; box-shadow: 0 4px 20px rgba(0, 0, 0, 0.08);
          padding: 32px 28px; width: calc(100% - 48px); max-width: 400px; text-align: center; }
  h1 { font-size: 22px; margin: 0 0 16px; color: #1d2129; }
  #status { font-size: 15px; margin: 0; color: #86909c; }
  #status.error { color: #f53f3f; }
  #status.success { color: #00b42a; }
</style>
</head>
<body>
<div class="card">
  <h1>QuroUI</h1>
  <p id="status">Processing login...</p>
</div>
<script>
(function () {
  var status = document.getElementById('status');
  function show(text, look) {
    status.textContent = text;
    status.className = look || '';
  }
  var token = new URLSearchParams(window.location.search).get('token');
  if (!token) {
    show('Error: No token provided', 'error');
    return;
  }
  if (status.textContent !== 'Processing login...') return;
  fetch('/api/auth/qr-login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify({ qr_token: token })
  })
    .then(function (response) { return response.json(); })
    .then(function (data) {
      if (data && data.success === true) {
        show('Login successful! Redirecting...', 'success');
        setTimeout(function () { window.location.href = '/'; }, 1000);
      } else {
        show('Login failed: ' + ((data && data.error) || 'Unknown error'), 'error');
      }
    })
    .catch(function (err) {
      show('Error: ' + (err && err.message ? err.message : String(err)), 'error');
    });
})();
</script>
</body>
</html>
)html";

}  // namespace

base::HttpResponse qr_login_page() {
  base::HttpResponse res;
  res.status = 200;
  res.headers.emplace_back("content-type", "text/html; charset=utf-8");
  res.body = std::string(kQrLoginPage);
  return res;
}

base::Task<base::HttpResponse> webui_generate_qr_token_handler(AuthRouterState state, Request&) {
  if (!state.local_mode) co_return local_mode_only().into_response();
  auto generated = state.qr_store->generate_with_expiry();
  co_return detail::not_stored(detail::data_ok(
      WebuiGenerateQrTokenResponse{std::move(generated.first), generated.second}));
}

base::Task<base::HttpResponse> qr_login_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<QrLoginRequest>(req);
  if (!body) co_return body.error().into_response();
  if (auto spent = state.qr_store->validate_and_consume(body->qr_token); !spent) {
    co_return spent.error().to_api_error().into_response();
  }
  auto admin = co_await state.user_repo->get_primary_webui_user();
  if (!admin) co_return detail::database_error(admin.error()).into_response();
  if (!*admin) co_return ApiError::Internal("No primary user configured").into_response();
  std::string id = (*admin)->id;
  std::string name = (*admin)->username;
  co_return co_await detail::complete_login(state, std::move(id), std::move(name));
}

}  // namespace quroui::auth
