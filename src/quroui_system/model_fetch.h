// Model discovery for the provider catalogue: the models an endpoint (or a
// stored provider) offers, fetched from the provider's API.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/http_client.h"
#include "quroui_common/crypto.h"

namespace quroui::db {
class IProviderRepository;
}

namespace quroui::system {

// The discovery operations come later; for now the service only holds what they will use.
class ModelFetchService {
 public:
  using Key = std::array<std::uint8_t, common::kEncryptionKeyLength>;

  // `repository` is the provider service's own; `client` the system routes'
  // shared client; `key` the key of the stored API keys.
  ModelFetchService(std::shared_ptr<db::IProviderRepository> repository, base::http::Client client,
                    Key key)
      : repository_(std::move(repository)), client_(std::move(client)), key_(key) {}

  const std::shared_ptr<db::IProviderRepository>& repository() const { return repository_; }
  const base::http::Client& client() const { return client_; }
  const Key& key() const { return key_; }

 private:
  std::shared_ptr<db::IProviderRepository> repository_;
  base::http::Client client_;
  Key key_;
};

}  // namespace quroui::system
