#pragma once
// Start-up steps after logging: the one place that connects the packages to each other.
#include <string>

#include "config/config.h"

namespace wiring {

// The local command interface's handlers (both modes: the client needs the request ids).
void SetRestHooks();

void StartCatalogue(const std::string& store_root);
void StartControlChannel(const config::WssConnConfig& wssconn);
void StartLocalInterface(const config::restApiConfig& restapi);

}  // namespace wiring
