#include "quroui_extension/manifest_types.h"

namespace base {

using quroui::extension::ExtMcpServer;
using quroui::extension::NetworkPermission;
using quroui::extension::NetworkScoped;

bool Codec<NetworkPermission>::read(const Json& v, NetworkPermission& out, ReadContext& ctx) {
  if (v.is_boolean()) {
    out.value = v.get<bool>();
    return true;
  }
  // The scoped shape is the only other one; why it did not fit is not
  // reported, only that neither shape did.
  if (v.is_object()) {
    auto domains = v.find("allowedDomains");
    const std::string* reasoning = string_member(v, "reasoning");
    if (domains != v.end() && domains->is_array() && reasoning != nullptr) {
      NetworkScoped scoped;
      bool all_strings = true;
      for (const auto& d : *domains) {
        if (!d.is_string()) {
          all_strings = false;
          break;
        }
        scoped.allowed_domains.push_back(d.get<std::string>());
      }
      if (all_strings) {
        scoped.reasoning = *reasoning;
        out.value = std::move(scoped);
        return true;
      }
    }
  }
  return ctx.fail("data did not match any variant of untagged enum NetworkPermission");
}

bool Codec<ExtMcpServer>::read(const Json& v, ExtMcpServer& out, ReadContext& ctx) {
  if (!v.is_object()) return ctx.fail(invalid_type(v, expecting()));
  out.config = Json::object();
  bool has_id = false;
  bool has_name = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "id" || key == "name" || key == "description") {
      ctx.push(std::string_view(key));
      bool ok = key == "id" ? Codec<std::string>::read(it.value(), out.id, ctx)
                : key == "name"
                    ? Codec<std::string>::read(it.value(), out.name, ctx)
                    : Codec<std::optional<std::string>>::read(it.value(), out.description, ctx);
      if (!ok) return false;
      ctx.pop();
      has_id = has_id || key == "id";
      has_name = has_name || key == "name";
    } else {
      out.config[key] = it.value();
    }
  }
  if (!has_id) return ctx.fail(missing_field("id"));
  if (!has_name) return ctx.fail(missing_field("name"));
  return true;
}

}  // namespace base

namespace quroui::extension {

base::Json permissions_json(const ExtPermissions& permissions) {
  return base::to_value(permissions);
}

}  // namespace quroui::extension
