#include "tests/support/standin_commands.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kalo::testing_support {
namespace {

// Keeps the order of `records`. Each record must have `field`, since a const lookup cannot add a
// missing one.
std::vector<nlohmann::json> recordsWhere(const nlohmann::json& records, const char* field, const std::string& value) {
  std::vector<nlohmann::json> out;
  for (const auto& record : records) {
    if (record[field] == value) out.push_back(record);
  }
  return out;
}

}  // namespace

nlohmann::json StandinCommands::command(const nlohmann::json& c) {
  nlohmann::json answer = nlohmann::json::parse(exchange(c.dump() + "\n"));
  // A refusal marks the test as failed but does not stop it: the answer is still returned. An
  // answer that is not JSON throws in parse.
  if (!answer.value("ok", false)) ADD_FAILURE() << "stand-in refused " << c.dump() << ": " << answer.dump();
  return answer;
}

void StandinCommands::rule(nlohmann::json r) {
  r["op"] = "rule";
  command(r);
}

void StandinCommands::healthy(const std::string& host, int delayMs) {
  rule({{"host", host},
        {"method", "GET"},
        {"path", "/v1/version"},
        {"delayMs", delayMs},
        {"body", R"({"api_version":"1.4","min_supported_app_version":"0.3.0"})"}});
}

void StandinCommands::clear() { command({{"op", "clear"}}); }

nlohmann::json StandinCommands::requests() { return command({{"op", "requests"}})["requests"]; }

std::vector<nlohmann::json> StandinCommands::requestsTo(const std::string& host) {
  return recordsWhere(requests(), "host", host);
}

nlohmann::json StandinCommands::connections() { return command({{"op", "connections"}})["connections"]; }

std::vector<nlohmann::json> StandinCommands::connectionsTo(const std::string& host) {
  return recordsWhere(connections(), "host", host);
}

std::vector<nlohmann::json> StandinCommands::requestsFor(const std::string& path) {
  return recordsWhere(requests(), "path", path);
}

std::optional<std::string> StandinCommands::headerOf(const nlohmann::json& record, const std::string& name) {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Each header is a [name, value] pair; a record without "headers" counts as having none.
  for (const auto& header : record.value("headers", nlohmann::json::array())) {
    if (lower(header[0].get<std::string>()) == lower(name)) return header[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace kalo::testing_support
