#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace kalo::app {

class ApiClient;

// A failure code as the service takes it: the text in lower case when that
// is a letter and 1 to 47 of letters, digits and underscores; else none.
std::optional<QString> vpnFailureCode(const QString& code);

// Reports a connection failure: POST /app/vpn-failure with the normalised
// code, the platform and the app's version, within 10 s. Never fails; a
// code of another shape sends nothing.
QCoro::Task<> reportVpnFailure(ApiClient& client, QString code);

}  // namespace kalo::app
