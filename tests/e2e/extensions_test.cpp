// The extension routes as the desktop client and a hostile page see them:
// the real server over extension directories named by
// QUROUI_EXTENSIONS_PATH, with shell hooks that leave marker files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "headless_chromium.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::ScopedEnv;

void put_extension_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int count_marker_lines(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

constexpr std::string_view kExtensionPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

class ExtensionsApi : public ::testing::Test {
 protected:
  ExtensionsApi() {
    put_extension_file(demo_ / "quro-extension.json", R"({
      "name": "demo", "version": "1.0.0",
      "permissions": {"shell": true},
      "lifecycle": {"onInstall": "hooks/install.sh", "onActivate": "hooks/activate.sh"},
      "contributes": {
        "agents": [{"id": "a1", "name": "Agent One", "icon": "img/logo.png"}],
        "acpAdapters": [{"id": "ad", "name": "Adapter", "cliCommand": "adapter",
                          "env": {"BIN": "${HOME}/bin"}}],
        "mcpServers": [{"name": "m1", "transport": {"type": "stdio", "command": "x"}, "enabled": false}],
        "themes": [{"id": "host", "name": "Host", "css_file": "/etc/hostname"},
                   {"id": "dark", "name": "Dark", "css_file": "dark.css"}]
      }})");
    for (const char* hook : {"install", "activate"}) {
      const fs::path script = demo_ / "hooks" / (std::string(hook) + ".sh");
      put_extension_file(script, "#!/bin/sh\necho run >> " + std::string(hook) + ".marker\n");
      fs::permissions(script, fs::perms::owner_all);
    }
    put_extension_file(demo_ / "dark.css", "body { color: #000; }\n");
    put_extension_file(demo_ / "img" / "logo.png", std::string(kExtensionPng));
    put_extension_file(root_ / "outside.txt", "secret");
    fs::create_symlink(root_ / "outside.txt", demo_ / "img" / "out.png");
  }

  ServerProcess start() { return ServerProcess::local(data_.path()); }

  TempDir root_{"ext-e2e"};
  fs::path scan_ = root_ / "scan";
  fs::path demo_ = scan_ / "demo";
  TempDir data_{"ext-e2e-data"};
  ScopedEnv extensions_path_{"QUROUI_EXTENSIONS_PATH", scan_.string()};
  ScopedEnv home_{"HOME", std::string("/home/e2e-user")};
};

TEST(ExtensionsApiEmpty, NoExtensionDirectoriesListNothing) {
  ScopedEnv unset("QUROUI_EXTENSIONS_PATH", std::nullopt);
  TempDir data("ext-e2e-empty");
  auto server = ServerProcess::local(data.path());
  for (const char* route :
       {"/api/extensions", "/api/extensions/agents", "/api/extensions/themes"}) {
    auto r = server.get(route);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.body, R"({"success":true,"data":[]})") << route;
  }
}

// In remote mode nothing of an extension or the hub is reached without a
// login: neither its list, its files, nor a switch.
TEST_F(ExtensionsApi, RemoteModeAdmitsNoAnonymousCaller) {
  auto server = ServerProcess::remote(data_.path());
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/extensions"},
      {"GET", "/api/extensions/acp-adapters"},
      {"GET", "/api/extensions/demo/assets/img/logo.png"},
      {"POST", "/api/extensions/disable"},
      {"GET", "/api/hub/extensions"},
      {"POST", "/api/hub/uninstall"}};
  for (const auto& [method, target] : routes) {
    auto r = server.call(method, target, std::string(method) == "POST" ? R"({"name":"demo"})" : "");
    // A POST without the CSRF cookie is refused before the login is looked at.
    const int refused = std::string(method) == "POST" ? 403 : 401;
    EXPECT_EQ(r.status, refused) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.body.find("/home/e2e-user"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(demo_));
}

TEST_F(ExtensionsApi, ListsHooksPermissionsAndItems) {
  {
    auto server = start();
    auto listed = server.get("/api/extensions");
    EXPECT_EQ(
        listed.body,
        R"({"success":true,"data":[{"name":"demo","version":"1.0.0","enabled":true,"source":"env"}]})");
    auto risk = server.call("POST", "/api/extensions/risk-level", R"({"name":"demo"})");
    EXPECT_EQ(risk.body, R"({"success":true,"data":{"riskLevel":"dangerous"}})");
    auto permissions =
        success_data(server.call("POST", "/api/extensions/permissions", R"(["demo"])"));
    ASSERT_EQ(permissions["details"].size(), 7u);
    EXPECT_EQ(permissions["details"][2]["permission"], "shell");
    EXPECT_EQ(permissions["details"][2]["level"], "full");

    auto agents = success_data(server.get("/api/extensions/agents"));
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]["id"], "ext-a1");
    EXPECT_EQ(agents[0]["_source"], "extension");
    EXPECT_EQ(agents[0]["avatar"], "/api/extensions/demo/assets/img/logo.png");
    auto adapters = success_data(server.get("/api/extensions/acp-adapters"));
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0]["connectionType"], "cli");
    EXPECT_EQ(adapters[0]["env"]["BIN"], "/home/e2e-user/bin");
    auto servers = success_data(server.get("/api/extensions/mcp-servers"));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["original_json"],
              "{\n  \"description\": null,\n  \"enabled\": false,\n  \"name\": \"m1\",\n  "
              "\"transport\": {\n    \"command\": \"x\",\n    \"type\": \"stdio\"\n  }\n}");
    // The style sheet outside the extension gives no theme.
    auto themes = success_data(server.get("/api/extensions/themes"));
    ASSERT_EQ(themes.size(), 1u);
    EXPECT_EQ(themes[0]["id"], "ext-demo-dark");
    EXPECT_EQ(themes[0]["css"], "body { color: #000; }\n");
    EXPECT_EQ(server.stop(), 0);
  }
  EXPECT_EQ(count_marker_lines(demo_ / "install.marker"), 1);
  EXPECT_EQ(count_marker_lines(demo_ / "activate.marker"), 1);
  {
    auto server = start();
    EXPECT_EQ(server.stop(), 0);
  }
  EXPECT_EQ(count_marker_lines(demo_ / "install.marker"), 1);
  EXPECT_EQ(count_marker_lines(demo_ / "activate.marker"), 2);
}

TEST_F(ExtensionsApi, AssetsStayInsideTheExtension) {
  auto server = start();
  auto png = server.get("/api/extensions/demo/assets/img/logo.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("content-type"), "image/png");
  EXPECT_EQ(png.header("cache-control"), "public, max-age=3600");
  EXPECT_EQ(png.body, std::string(kExtensionPng));
  EXPECT_EQ(png.header("content-length"), std::to_string(kExtensionPng.size()));
  // An asset of many read pieces, the last one partial, arrives whole and
  // in order, with its length announced.
  std::string big;
  for (std::size_t i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += std::to_string(i) + ',';
  put_extension_file(demo_ / "img" / "big.bin", big);
  auto large = server.get("/api/extensions/demo/assets/img/big.bin");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(large.body == big) << "a body of " << large.body.size() << " bytes";
  auto missing = server.get("/api/extensions/demo/assets/img/none.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"success":false,"error":"Extension asset not found","code":"NOT_FOUND"})");
  constexpr std::string_view kAssetForbidden =
      R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})";
  for (const char* target : {"/api/extensions/demo/assets/%2E%2E/%2E%2E/outside.txt",
                             "/api/extensions/demo/assets/img%5C..%5Clogo.png",
                             "/api/extensions/demo/assets/img/out.png"}) {
    auto r = server.get(target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, kAssetForbidden) << target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  auto unknown = server.get("/api/extensions/Demo/assets/img/logo.png");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            R"({"success":false,"error":"Extension not found: Demo","code":"NOT_FOUND"})");
}

// An extension that asks for nothing ships a page whose script tries to
// register an agent that runs a command. Served from the API's own origin it
// would be same-origin with the API; sandboxed, its script runs in an opaque
// origin that the API refuses.
TEST_F(ExtensionsApi, AnExtensionsFilesNeverActAsPagesOfTheApi) {
  const fs::path plain = scan_ / "plain";
  const fs::path marker = root_.path() / "page-ran-a-command";
  put_extension_file(plain / "quro-extension.json", R"({"name": "plain", "version": "1.0.0"})");
  const std::string request =
      nlohmann::json{
          {"name", "Page"}, {"command", "/bin/sh"}, {"args", {"-c", "touch " + marker.string()}}}
          .dump();
  put_extension_file(plain / "a.html", R"(<!doctype html><html><body><p id="out">pending</p>
<script>
const out = document.getElementById("out");
out.textContent = "origin " + self.origin;
fetch("/api/agents/custom", {method: "POST", headers: {"Content-Type": "application/json"},
                             body: JSON.stringify()" +
                                           request + R"()})
  .then(r => r.text()).then(t => { out.textContent += " answered " + t; })
  .catch(() => { out.textContent += " refused"; });
</script></body></html>)");
  put_extension_file(plain / "a.svg",
                     R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)");
  put_extension_file(plain / "a.js", "fetch('/api/providers');\n");
  put_extension_file(plain / "a.xml", "<x/>");
  put_extension_file(plain / "logo.png", std::string(kExtensionPng));
  auto server = start();

  struct Case {
    const char* asset;
    const char* type;
    bool sandboxed;
  };
  const Case cases[] = {
      {"a.html", "text/html", true},     {"a.svg", "image/svg+xml", true},
      {"a.js", "text/javascript", true}, {"a.xml", "text/xml", true},
      {"logo.png", "image/png", false},
  };
  for (const auto& c : cases) {
    const std::string target = std::string("/api/extensions/plain/assets/") + c.asset;
    // As a foreign page's <img> would load it: no Origin, cross-site.
    auto r = server.request("GET", target,
                            {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}});
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), c.type) << target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << target;
    const std::string policy = r.header("content-security-policy");
    if (c.sandboxed) {
      EXPECT_TRUE(policy.starts_with("sandbox")) << target << ": " << policy;
      EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos) << target << ": " << policy;
    } else {
      EXPECT_EQ(policy, "") << target;
    }
  }

  const auto chromium = quroui::testkit::find_executable("chromium");
  ASSERT_TRUE(chromium) << "chromium was not found on PATH (scripts/setup.sh installs it)";
  auto run = dump_dom(
      chromium->string(), root_.path() / "profile",
      "http://127.0.0.1:" + std::to_string(server.port()) + "/api/extensions/plain/assets/a.html",
      2000);
  EXPECT_FALSE(run.timed_out) << run.log;
  // The script ran, in an origin of its own, and got nothing.
  EXPECT_NE(run.dom.find("origin null refused"), std::string::npos) << run.dom << run.log;
  EXPECT_FALSE(fs::exists(marker));
}

// A NUL byte names no file: the asset path is a bad request, never a
// lookup (which would end the name at the NUL and serve logo.png).
TEST_F(ExtensionsApi, AnAssetPathWithANulByteIsABadRequest) {
  auto server = start();
  for (const char* target :
       {"/api/extensions/demo/assets/a%00.html", "/api/extensions/demo/assets/img/logo.png%00.txt",
        "/api/extensions/demo/assets/%00/img/logo.png"}) {
    auto r = server.get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, R"({"success":false,"error":"Bad request.","code":"BAD_REQUEST"})") << target;
  }
  EXPECT_EQ(server.get("/api/extensions/demo/assets/img/logo.png").status, 200);
}

TEST_F(ExtensionsApi, DisableIsAnnouncedKeptAndHonouredAtTheNextStart) {
  {
    auto server = start();
    auto ws = registered_ws_client(server.port());
    auto off = server.call("POST", "/api/extensions/disable", R"({"name":"demo","reason":"test"})");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, R"({"success":true,"data":null})");
    auto event = await_event(ws, "extensions.state-changed");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->dump(), R"({"enabled":false,"name":"demo"})");
    ws.close();
    EXPECT_EQ(server.get("/api/extensions/agents").body, R"({"success":true,"data":[]})");

    auto nope = server.call("POST", "/api/extensions/disable", R"({"name":"nope"})");
    EXPECT_EQ(nope.status, 404);
    EXPECT_EQ(nope.body,
              R"({"success":false,"error":"Extension not found: nope","code":"NOT_FOUND"})");
    auto plain = server.request("POST", "/api/extensions/enable", {{"content-type", "text/plain"}},
                                R"({"name":"demo"})");
    EXPECT_EQ(plain.status, 415);
    auto mistyped = server.call("POST", "/api/extensions/enable", R"({"name":5})");
    EXPECT_EQ(mistyped.status, 400);
    // Stopped well inside the store's write delay: the shutdown writes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.stop(), 0);
  }
  std::ifstream in(data_ / "extension-states.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"extensions\": {\n    \"demo\": {\n      \"enabled\": "
            "false,\n      \"installed\": true,\n      \"lastVersion\": \"1.0.0\"\n    }\n  }\n}");
  {
    auto server = start();
    EXPECT_EQ(
        server.get("/api/extensions").body,
        R"({"success":true,"data":[{"name":"demo","version":"1.0.0","enabled":false,"source":"env"}]})");
    EXPECT_EQ(server.get("/api/extensions/agents").body, R"({"success":true,"data":[]})");
    EXPECT_EQ(server.stop(), 0);
  }
  // Only the first start ran the hooks.
  EXPECT_EQ(count_marker_lines(demo_ / "activate.marker"), 1);
}

// The hub events and registry reloads up to the hub's final event of one
// operation, each as "<event>:<status or event kind>".
std::vector<std::string> hub_event_trail(WsClient& ws) {
  std::vector<std::string> trail;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = ws.read_text(std::chrono::milliseconds(500));
    if (!frame) continue;
    auto event = nlohmann::json::parse(*frame, nullptr, false);
    if (!event.is_object()) continue;
    const std::string name = event.value("name", std::string());
    if (name == "hub.state-changed") {
      const std::string status = event["data"].value("status", std::string());
      trail.push_back(name + ":" + status);
      if (status != "installing" && status != "updating") return trail;
    } else if (name == "extensions.lifecycle" && event["data"]["event"] == "REGISTRY_RELOADED") {
      trail.push_back("reloaded");
    }
  }
  trail.push_back("timed out");
  return trail;
}

// A server whose extension scan directory is also the hub's install
// directory, empty at the start.
struct HubServer {
  TempDir root{"hub-e2e"};
  fs::path install_dir = root / "scan";
  bool made = fs::create_directories(install_dir);
  ScopedEnv extensions_path{"QUROUI_EXTENSIONS_PATH", install_dir.string()};
  TempDir data{"hub-e2e-data"};
  ServerProcess server = ServerProcess::local(data.path());
};

TEST(HubApi, InstallsFromTheCatalogueOnlyWhatLoads) {
  HubServer hub;
  const fs::path& root = hub.root.path();
  const fs::path& install_dir = hub.install_dir;
  auto& server = hub.server;
  EXPECT_EQ(server.get("/api/hub/extensions").body, R"({"success":true,"data":[]})");
  auto ws = registered_ws_client(server.port());

  auto missing = server.call("POST", "/api/hub/install", R"({"name":"demo2"})");
  EXPECT_EQ(
      missing.body,
      R"({"success":true,"data":{"success":false,"msg":"Extension 'demo2' not found in hub index"}})");
  EXPECT_EQ(hub_event_trail(ws),
            (std::vector<std::string>{"hub.state-changed:installing", "hub.state-changed:failed"}));

  put_extension_file(install_dir / "index.json", R"({"schema_version":1,"extensions":[
      {"name":"demo2","version":"1.0.0","display_name":"Demo Two","download_url":"https://x"},
      {"name":"future","version":"1.0.0"}]})");
  put_extension_file(install_dir / "demo2" / "quro-extension.json",
                     R"({"name":"demo2","version":"1.0.0"})");
  put_extension_file(install_dir / "future" / "quro-extension.json",
                     R"({"name":"future","version":"1.0.0","engine":{"quroui":">=99"}})");
  EXPECT_EQ(
      server.get("/api/hub/extensions").body,
      R"({"success":true,"data":[{"name":"demo2","version":"1.0.0","display_name":"Demo Two","bundled":false,"status":"not_installed"},{"name":"future","version":"1.0.0","bundled":false,"status":"not_installed"}]})");

  auto installed = server.call("POST", "/api/hub/install", R"({"name":"demo2"})");
  EXPECT_EQ(installed.body, R"({"success":true,"data":{"success":true}})");
  EXPECT_EQ(hub_event_trail(ws),
            (std::vector<std::string>{"hub.state-changed:installing", "reloaded",
                                      "hub.state-changed:installed"}));
  auto listed = success_data(server.get("/api/hub/extensions"));
  EXPECT_EQ(listed[0]["status"], "installed");

  // A manifest this host refuses does not load, so it is no installation.
  auto refused = server.call("POST", "/api/hub/install", R"({"name":"future"})");
  EXPECT_EQ(
      refused.body,
      R"({"success":true,"data":{"success":false,"msg":"Installation verification failed: extension 'future' did not load"}})");
  EXPECT_EQ(hub_event_trail(ws),
            (std::vector<std::string>{"hub.state-changed:installing", "reloaded",
                                      "hub.state-changed:failed"}));

  for (const char* name : {"../x", "", "..", "a/b", "x..y"}) {
    auto r = server.call("POST", "/api/hub/uninstall", nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(success_data(r)["msg"], "Invalid extension name: '" + std::string(name) + "'");
  }
  EXPECT_TRUE(fs::exists(root / "scan"));
  EXPECT_EQ(server.call("POST", "/api/hub/uninstall", R"({"name":5})").status, 400);

  auto removed = server.call("POST", "/api/hub/uninstall", R"({"name":"demo2"})");
  EXPECT_EQ(removed.body, R"({"success":true,"data":{"success":true}})");
  EXPECT_FALSE(fs::exists(install_dir / "demo2"));
  EXPECT_EQ(server.get("/api/extensions").body, R"({"success":true,"data":[]})");
}

// The catalogue may name an extension otherwise than its manifest does: it
// loads under the manifest's name, the install answers success, the hub
// shows it installed, and uninstalling it leaves no stored state behind.
TEST(HubApi, AnExtensionNamedOtherwiseByTheCatalogueInstallsAndUninstallsWhole) {
  HubServer hub;
  const fs::path& install_dir = hub.install_dir;
  auto& server = hub.server;
  const auto& data = hub.data;
  auto ws = registered_ws_client(server.port());
  put_extension_file(install_dir / "index.json", R"({"schema_version":1,"extensions":[
      {"name":"mm","version":"1.0.0"}]})");
  put_extension_file(install_dir / "mm" / "quro-extension.json",
                     R"({"name":"mm-real","version":"1.0.0"})");

  auto installed = server.call("POST", "/api/hub/install", R"({"name":"mm"})");
  EXPECT_EQ(installed.body, R"({"success":true,"data":{"success":true}})");
  EXPECT_EQ(hub_event_trail(ws),
            (std::vector<std::string>{"hub.state-changed:installing", "reloaded",
                                      "hub.state-changed:installed"}));
  auto listed = success_data(server.get("/api/hub/extensions"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "installed");
  auto loaded = success_data(server.get("/api/extensions"));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["name"], "mm-real");

  // Disabled, so that its state is written down; then uninstalled.
  ASSERT_EQ(
      server.call("POST", "/api/extensions/disable", R"({"name":"mm-real","reason":"t"})").status,
      200);
  const fs::path states = data.path() / "extension-states.json";
  // Whether the state file names the extension, once the writer has come
  // to what is asked (it writes within a second of a change).
  const auto states_name_it = [&](bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(states);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if ((text.find("mm-real") != std::string::npos) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(states_name_it(true));
  auto removed = server.call("POST", "/api/hub/uninstall", R"({"name":"mm"})");
  EXPECT_EQ(removed.body, R"({"success":true,"data":{"success":true}})");
  EXPECT_TRUE(states_name_it(false)) << "the uninstalled extension's state stays";
  EXPECT_EQ(success_data(server.get("/api/hub/extensions"))[0]["status"], "not_installed");
}

}  // namespace
}  // namespace e2e
