#include "quroui_conversation/create_workspace.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/private_files.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_conversation/extra.h"
#include "quroui_runtime/file_io.h"

namespace quroui::conversation {
namespace create_workspace_detail {
namespace {

// Every new id is drawn from 32 random bits; needing more than a handful
// of draws means something other than a clash keeps the name taken.
constexpr int kMaxIdDraws = 16;

// The "conversations" directory, made with its parents on first need, each
// 0700: it holds the agents' working folders, which nobody else may read or
// plant files in. A directory that exists, or that a concurrent creation
// makes meanwhile, is accepted.
std::expected<std::filesystem::path, std::string> conversations_dir(
    const std::filesystem::path& base_dir) {
  auto dir = base_dir / "conversations";
  if (std::error_code ec = base::create_private_directories(dir)) {
    return std::unexpected(common::os_error_text(ec));
  }
  return dir;
}

const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace
}  // namespace create_workspace_detail

std::string conversation_label(common::AgentType type, const base::Json* backend) {
  if (type != common::AgentType::Acp) return std::string(base::wire_name(type));
  if (backend != nullptr && backend->is_string()) {
    const auto& text = backend->get_ref<const std::string&>();
    if (!text.empty()) return text;
  }
  return "acp";
}

ConversationResult<std::string> auto_workspace_label(common::AgentType type,
                                                     const base::Json& extra) {
  auto label = conversation_label(type, create_workspace_detail::member(extra, "backend"));
  // A NUL byte would cut the name short at the system call, so it is
  // refused like the separator.
  if (label.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::unexpected(ConversationError::bad_request(
        fmt::format("backend \"{}\" cannot name a workspace directory", base::utf8_lossy(label))));
  }
  return label;
}

ConversationResult<std::optional<std::string>> custom_workspace(const base::Json& extra) {
  const base::Json* value = create_workspace_detail::member(extra, "workspace");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  auto checked = normalize_workspace_path(text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>(std::move(*checked));
}

std::filesystem::path auto_workspace_path(const std::filesystem::path& base_dir,
                                          std::string_view label, std::string_view id) {
  return base_dir / "conversations" / fmt::format("{}-temp-{}", label, id);
}

ConversationError AutoWorkspaceError::to_conversation_error() const {
  return ConversationError::internal(fmt::format("Failed to create workspace: {}", os_error_));
}

std::expected<std::filesystem::path, AutoWorkspaceError> make_auto_workspace(
    const std::filesystem::path& base_dir, std::string_view label, std::string_view id) {
  auto parent = create_workspace_detail::conversations_dir(base_dir);
  if (!parent) return std::unexpected(AutoWorkspaceError::failed(std::move(parent.error())));
  auto path = auto_workspace_path(base_dir, label, id);
  // A plain mkdir, not create_directories: only an exclusive creation tells
  // this conversation's directory apart from one that another conversation
  // (or anything else) already holds.
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int error = errno;
    auto text = common::os_error_text(error);
    if (error == EEXIST) return std::unexpected(AutoWorkspaceError::already_exists(text));
    return std::unexpected(AutoWorkspaceError::failed(std::move(text)));
  }
  // Exactly 0700, also under a umask that takes the owner's bits.
  if (::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(AutoWorkspaceError::failed(common::os_error_text(errno)));
  }
  return path;
}

ConversationResult<void> remove_auto_workspace(const std::filesystem::path& workspace) {
  auto removed = runtime::remove_tree(workspace);
  if (!removed) {
    return std::unexpected(ConversationError::internal(
        fmt::format("Failed to remove workspace: {}", removed.error().message)));
  }
  return {};
}

std::string workspace_text(const std::filesystem::path& path) {
  return base::utf8_lossy(path.native());
}

ConversationResult<SettledWorkspace> settle_workspace(base::Json& extra, common::AgentType type,
                                                      const std::filesystem::path& base_dir,
                                                      std::string& conversation_id,
                                                      const std::function<std::string()>& draw_id) {
  auto custom = custom_workspace(extra);
  if (!custom) return std::unexpected(std::move(custom.error()));

  SettledWorkspace settled;
  std::string stored;
  if (*custom) {
    settled.custom = true;
    stored = std::move(**custom);
  } else {
    auto label = auto_workspace_label(type, extra);
    if (!label) return std::unexpected(std::move(label.error()));
    std::string id = conversation_id;
    auto made = make_auto_workspace(base_dir, *label, id);
    for (int draws = 1; !made && draws < create_workspace_detail::kMaxIdDraws &&
                        made.error().kind() == AutoWorkspaceError::Kind::AlreadyExists;
         ++draws) {
      id = draw_id();
      made = make_auto_workspace(base_dir, *label, id);
    }
    if (!made) return std::unexpected(made.error().to_conversation_error());
    conversation_id = std::move(id);
    stored = workspace_text(*made);
    settled.auto_workspace = std::move(*made);
  }

  if (!extra.is_object()) extra = base::Json::object();
  extra["workspace"] = std::move(stored);
  extra.erase("custom_workspace");
  return settled;
}

ConversationResult<std::string> create_team_temp_workspace(const std::filesystem::path& base_dir,
                                                           std::string_view identifier) {
  auto path = base_dir / "conversations" / fmt::format("team-temp-{}", identifier);
  if (std::error_code ec = base::create_private_directories(path)) {
    return std::unexpected(ConversationError::internal(
        fmt::format("Failed to create Team temporary workspace: {}", common::os_error_text(ec))));
  }
  return workspace_text(path);
}

}  // namespace quroui::conversation
