// Where the system component reaches the Bedrock control plane: the
// region's AWS host, or an endpoint the environment names instead (a test
// server, a private endpoint), with extra trust anchors for it.
//
//   QUROUI_BEDROCK_CONTROL_ENDPOINT   scheme, host and port ("https://127.0.0.1:8443")
//   QUROUI_BEDROCK_CONTROL_CA_FILE    a PEM file of CAs trusted besides the system's
//
// Each counts when set, valid UTF-8 and not empty.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "quro_providers/aws_credentials.h"
#include "quro_providers/bedrock_control.h"

namespace quroui::system {

struct BedrockControlTarget {
  std::optional<std::string> endpoint;
  std::optional<std::string> ca_file;

  // The two variables of this process, as they are now.
  static BedrockControlTarget from_environment();
};

// A client of the control plane in `region`, signing with `credentials`,
// each call bounded by `timeout`.
quro::providers::bedrock::BedrockControlClient bedrock_control_client(
    const BedrockControlTarget& target, std::string region,
    quro::providers::AwsCredentials credentials, std::chrono::milliseconds timeout);

}  // namespace quroui::system
